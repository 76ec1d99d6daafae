// A piece of the text on its way through encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tok {

// One piece of the input: its current text, where it began in the input (0 for the piece that
// starts the text), and the id of the added token it is, when it is one. Added-token pieces
// pass through normalisation, pre-tokenisation and the model unchanged.
struct Piece {
  std::string text;
  size_t origin = 0;
  std::optional<uint32_t> id;
};

using Pieces = std::vector<Piece>;

}  // namespace tok
