// Opening fixture model files in tests without the progress lines on the test output.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quant/quant_model.h"
#include "support/qvl_writer.h"

namespace quant_testing {

// Writes the builder's file into dir and opens it; fails the test (returning null) when
// either step fails.
inline quant::SharedModel open_fixture(const qvl_testing::QvlBuilder& b,
                                       const qvl_testing::TempDir& dir,
                                       const std::string& name = "m.qvl") {
  const std::string path = dir.file(name);
  if (auto ok = b.write(path); !ok) {
    ADD_FAILURE() << ok.error().message();
    return nullptr;
  }
  testing::internal::CaptureStdout();
  auto model = quant::QuantModel::open(path);
  testing::internal::GetCapturedStdout();
  if (!model) {
    ADD_FAILURE() << model.error().message();
    return nullptr;
  }
  return std::make_shared<const quant::QuantModel>(std::move(*model));
}

}  // namespace quant_testing
