// Records what the reference tokenizers library makes of every corpus text with each given
// tokenizer description: the ids with special tokens added, and the decoded text with special
// tokens skipped (and kept). The tests compare against these files, so they need no npm.
//
// Usage (with @anush008/tokenizers@0.6.0 installed outside the repository):
//   NODE_PATH=/tmp/tokref/node_modules node record.js CORPUS.json OUT_DIR DESCRIPTION.json...
// Writes OUT_DIR/<description name>.expected.json for each description.
'use strict';
const fs = require('fs');
const path = require('path');
const { Tokenizer } = require('@anush008/tokenizers');

async function record(corpus, file) {
  const tok = Tokenizer.fromString(fs.readFileSync(file, 'utf8'));
  const cases = [];
  for (const text of corpus) {
    const enc = await tok.encode(text, null, { addSpecialTokens: true });
    const ids = Array.from(enc.getIds());
    cases.push({
      text,
      ids,
      decoded: await tok.decode(ids, true),
      decoded_with_special: await tok.decode(ids, false),
    });
  }
  return { description: path.basename(file), cases };
}

async function main() {
  const [corpusFile, outDir, ...files] = process.argv.slice(2);
  if (!corpusFile || !outDir || files.length === 0) {
    console.error('usage: node record.js CORPUS.json OUT_DIR DESCRIPTION.json...');
    process.exit(2);
  }
  const corpus = JSON.parse(fs.readFileSync(corpusFile, 'utf8'));
  fs.mkdirSync(outDir, { recursive: true });
  for (const file of files) {
    const result = await record(corpus, file);
    const name = path.basename(file).replace(/(\.tokenizer)?\.json$/, '');
    const out = path.join(outDir, `${name}.expected.json`);
    fs.writeFileSync(out, JSON.stringify(result) + '\n');
    console.log(`${out}: ${result.cases.length} cases`);
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
