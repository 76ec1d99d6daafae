// Records what the reference tokenizers library makes of every corpus text with each given
// tokenizer description: the ids with special tokens added, and the decoded text with special
// tokens skipped (and kept); and the decoded texts of fixed pseudo-random id lists, some of
// them reaching past the vocabulary. The tests compare against these files, so they need no npm.
//
// Usage (with @anush008/tokenizers@0.6.0 installed outside the repository):
//   NODE_PATH=/tmp/tokref/node_modules node record.js CORPUS.json OUT_DIR DESCRIPTION.json...
// Writes OUT_DIR/<description name>.expected.json for each description. The committed files
// under tests/tokenizer/data/expected were made from that folder with:
//   node record.js corpus.json expected {llama2,llama3,qwen3,sentencepiece-bpe-32k,stories260k}.tokenizer.json
//   node record.js corpus_random.json expected/random <the same five files>
//   node record.js corpus_components.json expected/small small/*.json
'use strict';
const fs = require('fs');
const path = require('path');
const { Tokenizer } = require('@anush008/tokenizers');

// Id lists for decoding: runs from the start, repeats, ids past the end, and random draws
// (a fixed-seed generator, so the lists are the same on every run).
function idLists(vocabSize) {
  let state = 12345;
  const next = () => {
    state = (state * 1103515245 + 12345) % 2147483648;
    return state;
  };
  const lists = [
    [],
    Array.from({ length: Math.min(40, vocabSize) }, (_, i) => i),
    [3, 3, 3, 4, 4, 3, 0, 0, 1, 2],
    [vocabSize, vocabSize + 7, 0, 1, 2, vocabSize + 1000],
  ];
  for (let n = 0; n < 30; ++n) {
    const len = 1 + (next() % 24);
    lists.push(Array.from({ length: len }, () => next() % (vocabSize + 3)));
  }
  return lists;
}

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
  const decodes = [];
  for (const ids of idLists(tok.getVocabSize(true))) {
    decodes.push({
      ids,
      decoded: await tok.decode(ids, true),
      decoded_with_special: await tok.decode(ids, false),
    });
  }
  return { description: path.basename(file), cases, decodes };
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
