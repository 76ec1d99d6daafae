// Paths and loaders for the tokenizer test data.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "platform/base/file.h"

namespace tok_test {

inline std::string data_path(const std::string& name) {
  return std::string(QV_SOURCE_DIR) + "/tests/tokenizer/data/" + name;
}

inline std::string read_data(const std::string& name) {
  auto text = base::read_file_text(data_path(name));
  EXPECT_TRUE(text) << name << ": " << text.error().message();
  return text ? *text : std::string();
}

}  // namespace tok_test
