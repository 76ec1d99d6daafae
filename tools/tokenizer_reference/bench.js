// Times the reference tokenizers library on the benchmark text, next to tokenizer_bench:
//   build/bench/tokenizer/tokenizer_bench --dump-text=/tmp/mixed.txt
//   NODE_PATH=/tmp/tokref/node_modules node bench.js /tmp/mixed.txt tests/tokenizer/data
// Prints the load time of the Llama 3 and Qwen descriptions and the encode time (special tokens
// added, one call, best of several runs) of the whole text for every description.
'use strict';
const fs = require('fs');
const path = require('path');
const { Tokenizer } = require('@anush008/tokenizers');

async function main() {
  const [textFile, dataDir] = process.argv.slice(2);
  if (!textFile || !dataDir) {
    console.error('usage: node bench.js TEXT_FILE DATA_DIR');
    process.exit(2);
  }
  const text = fs.readFileSync(textFile, 'utf8');
  const names = ['stories260k', 'llama2', 'sentencepiece-bpe-32k', 'llama3', 'qwen3'];
  for (const name of names) {
    const json = fs.readFileSync(path.join(dataDir, `${name}.tokenizer.json`), 'utf8');
    let t0 = process.hrtime.bigint();
    const tok = Tokenizer.fromString(json);
    const loadMs = Number(process.hrtime.bigint() - t0) / 1e6;
    let best = Infinity;
    let tokens = 0;
    for (let run = 0; run < 5; ++run) {
      t0 = process.hrtime.bigint();
      const enc = await tok.encode(text, null, { addSpecialTokens: true });
      const ms = Number(process.hrtime.bigint() - t0) / 1e6;
      tokens = enc.getIds().length;
      best = Math.min(best, ms);
    }
    const mbps = text.length / (1 << 20) / (best / 1000);
    console.log(`${name}: load ${loadMs.toFixed(0)} ms, encode ${best.toFixed(1)} ms ` +
                `(${mbps.toFixed(2)} MiB/s, ${tokens} tokens)`);
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
