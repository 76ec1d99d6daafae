// The benchmark model file: random values, quantised once per kind.
#include "model_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace quant_bench {

// Builds, on first call only, one temporary model file holding the same random values under each
// of four codings, each named by tensor_name, then opens it with standard output silenced and
// keeps the opened model for the process.
std::string tensor_name(qvl_testing::Coding coding) {
  return std::string("model.layers.0.mlp.up_proj.weight.") + qvl::coding_name(coding);
}

const Fixture& fixture() {
  // A function-local static runs this lambda once, and the Fixture is never deleted, so it
  // outlives every benchmark.
  static const Fixture* kFixture = [] {
    auto* f = new Fixture;
    const std::vector<float> values = qvl_testing::random_values(kRows * kCols, 11, -0.1f, 0.1f);
    qvl_testing::QvlBuilder b;
    for (auto coding : {qvl_testing::Coding::kRaw, qvl_testing::Coding::k2Bit,
                        qvl_testing::Coding::k4Bit, qvl_testing::Coding::k8Bit}) {
      b.tensor(tensor_name(coding), coding, values);
    }
    const std::string path = f->dir.file("bench.qvl");
    if (!b.write(path)) std::abort();
    // Keep open's two progress lines out of the benchmark table.
    const int saved = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    // Standard output still points at /dev/null here, and is restored just after.
    auto model = quant::QuantModel::open(path);
    ::dup2(saved, STDOUT_FILENO);
    ::close(null);
    ::close(saved);
    // A file that will not open ends the run rather than letting benchmarks measure nothing.
    if (!model) std::abort();
    f->model = std::make_shared<const quant::QuantModel>(std::move(*model));
    return f;
  }();
  return *kFixture;
}

}  // namespace quant_bench
