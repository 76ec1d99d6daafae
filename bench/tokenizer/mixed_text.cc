// The benchmark text generator: prose from a word list, code from templates with varied names.
#include "mixed_text.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace tok_bench {
namespace {

// The list includes capitalised names. identifier lowercases them, while prose keeps them as
// written.
constexpr std::array<std::string_view, 96> kWords = {
    "the",       "of",        "and",      "to",         "in",         "a",         "is",
    "that",      "for",       "it",       "as",         "was",        "with",      "be",
    "by",        "on",        "not",      "he",         "this",       "are",       "or",
    "his",       "from",      "at",       "which",      "but",        "have",      "an",
    "had",       "they",      "you",      "were",       "their",      "one",       "all",
    "we",        "can",       "her",      "has",        "there",      "been",      "if",
    "more",      "when",      "will",     "would",      "who",        "so",        "no",
    "river",     "mountain",  "village",  "computer",   "language",   "history",   "science",
    "beautiful", "quickly",   "although", "government", "development", "important", "between",
    "children",  "morning",   "evening",  "question",   "answer",     "remember",  "thousand",
    "yesterday", "tomorrow",  "garden",   "kitchen",    "window",     "library",   "student",
    "teacher",   "journey",   "ancient",  "modern",     "weather",    "Amsterdam", "Paris",
    "Tokyo",     "October",   "Monday",   "engineer",   "tokenizer",  "probably",  "however",
    "everything", "nothing",  "something", "sometimes", "happened",
};

// Each template has {n} placeholders for a generated name and {d} placeholders for a number. The
// `${url}` in one of them is copied as written, since it matches neither placeholder.
constexpr std::array<std::string_view, 6> kCode = {
    "def {n}(items, limit={d}):\n    total = 0\n    for i, item in enumerate(items):\n"
    "        if i >= limit:\n            break\n        total += item.{n}_value * {d}\n"
    "    return total\n\n",
    "int {n}(const std::vector<int>& v) {\n  int best = -{d};\n  for (int x : v) {\n"
    "    if (x > best) best = x;\n  }\n  return best;  // max of {n}\n}\n\n",
    "const {n} = async (url) => {\n  const res = await fetch(`${url}/api/v{d}`);\n"
    "  if (!res.ok) throw new Error(\"status \" + res.status);\n  return res.json();\n};\n\n",
    "SELECT {n}.id, COUNT(*) AS n FROM {n} WHERE created_at > '2024-0{d}-01' GROUP BY 1;\n\n",
    "    <div class=\"{n}\" data-index=\"{d}\">\n      <span>{n}</span>\n    </div>\n",
    "fn {n}(x: u32) -> Option<u32> {\n    x.checked_mul({d}).map(|y| y + 1)\n}\n\n",
};

// A 64-bit linear congruential generator with a fixed starting state, so every run yields the same
// text. next returns the top 31 bits of the state.
struct Lcg {
  uint64_t state = 0x2545F4914F6CDD1Dull;
  uint32_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  }
};

// The name is one word, or two joined by '_', with ASCII capitals lowered by adding 32. For
// example, "Paris" and "river" give "paris_river".
std::string identifier(Lcg& rng) {
  std::string name(kWords[rng.next() % kWords.size()]);
  if (rng.next() % 2) {
    name += '_';
    name += kWords[rng.next() % kWords.size()];
  }
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return name;
}

// Each snippet draws one name and one number from 0 to 999 and reuses them at every placeholder.
void append_code(std::string& out, Lcg& rng) {
  std::string_view templ = kCode[rng.next() % kCode.size()];
  std::string name = identifier(rng);
  std::string number = std::to_string(rng.next() % 1000);
  for (size_t i = 0; i < templ.size(); ++i) {
    // substr clamps at the end of the template, so the comparison near the end is in bounds. The i
    // += 2 here plus the loop's ++i skips the whole placeholder.
    if (templ.substr(i, 3) == "{n}") {
      out += name;
      i += 2;
    } else if (templ.substr(i, 3) == "{d}") {
      out += number;
      i += 2;
    } else {
      out += templ[i];
    }
  }
}

void append_paragraph(std::string& out, Lcg& rng) {
  // A paragraph has 3 to 7 sentences of 6 to 19 words each.
  int sentences = 3 + static_cast<int>(rng.next() % 5);
  for (int s = 0; s < sentences; ++s) {
    int words = 6 + static_cast<int>(rng.next() % 14);
    for (int w = 0; w < words; ++w) {
      std::string word(kWords[rng.next() % kWords.size()]);
      // A sentence's first word is capitalised only when it starts with a lowercase letter.
      if (w == 0 && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 32);
      out += word;
      // A sentence ends with '.' 30 times in 40, '?' 5 times and '!' 5 times. Inside a sentence, 1
      // in 40 gaps gets a comma and 1 in 40 gets a number below 10000.
      uint32_t r = rng.next() % 40;
      if (w + 1 == words) {
        out += r < 30 ? ". " : r < 35 ? "? " : "! ";
      } else if (r == 0) {
        out += ", ";
      } else if (r == 1) {
        out += ' ';
        out += std::to_string(rng.next() % 10000);
        out += ' ';
      } else {
        out += ' ';
      }
    }
  }
  out += "\n\n";
}

}  // namespace

std::string mixed_text(size_t bytes) {
  Lcg rng;
  std::string out;
  // The extra room covers the last snippet or paragraph, which runs past `bytes`.
  out.reserve(bytes + 1024);
  while (out.size() < bytes) {
    // About one block in three is code.
    if (rng.next() % 3 == 0) {
      append_code(out, rng);
    } else {
      append_paragraph(out, rng);
    }
  }
  // The text is cut after the last newline at or before `bytes`, so it ends on a line end. If
  // there is no newline, it is cut at exactly `bytes`. A request of 0 returns an empty string.
  size_t cut = out.rfind('\n', bytes);
  out.resize(cut == std::string::npos ? bytes : cut + 1);
  return out;
}

}  // namespace tok_bench
