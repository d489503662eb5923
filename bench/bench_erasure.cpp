// Decoding throughput (bytes of rebuilt data per second) of the erasure decoder for row sets of 32
// data blocks with 16 recovery blocks, beside Intel ISA-L and Jerasure on the same losses. Every
// library rebuilds the same lost data rows from the same number of recovery blocks; each decode is
// verified once before it is timed. At the end a table gives the ratios.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fec/CauchyMatrices.h"
#include "fec/ErasureDecoder.h"
#include "fec/ErasureKernels.h"

#if SONMARIX_BENCH_ISAL
#include <isa-l/erasure_code.h>
#endif
#if SONMARIX_BENCH_JERASURE
#include <cauchy.h>
#include <jerasure.h>
#endif

namespace {

constexpr int kDataRows = 32;
constexpr int kRecoveryRows = 16;
constexpr int kLosses[] = {1, 2, 4, 8, 16};
constexpr int kBlockSizes[] = {1296, 4096};

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> randomBlocks(int count, int bytes, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Bytes> blocks(count, Bytes(bytes));
  for (Bytes& b : blocks) {
    for (uint8_t& v : b) v = static_cast<uint8_t>(rng());
  }
  return blocks;
}

std::string name(const char* library, int blockBytes, int losses) {
  return std::string("erasure/") + library + "/block:" + std::to_string(blockBytes) + "/losses:" +
         std::to_string(losses);
}

// The decoder: data rows 0 .. n - 1 are lost and recovery indices 0 .. n - 1 arrived. The decode is
// in place, so every iteration first restores the recovery blocks (a copy of n blocks, counted in
// the time).
void benchSonmarix(benchmark::State& state, int blockBytes, int losses, const fec::XorKernels* kernels) {
  const std::vector<Bytes> data = randomBlocks(kDataRows, blockBytes, 1);
  fec::ErasureDecoderContextPtr context = fec::createErasureDecoderContext();
  const fec::DecodingMatrix dm = fec::chooseDecodingMatrix(*context, kDataRows, kRecoveryRows);
  std::vector<Bytes> recovery(losses, Bytes(blockBytes, 0));
  for (int i = 0; i < losses; ++i) {
    for (int j = 0; j < kDataRows; ++j) {
      const uint8_t e = i == 0 ? 1 : dm.matrix[(i - 1) * dm.matrixStride + j];
      fec::xorScaledBlockInto(fec::portableXorKernels(), recovery[i].data(), data[j].data(), e, blockBytes / 8);
    }
  }
  std::vector<Bytes> work = recovery;
  std::vector<fec::ErasureBlock> blocks(kDataRows);
  auto decode = [&] {
    for (int i = 0; i < losses; ++i) std::memcpy(work[i].data(), recovery[i].data(), blockBytes);
    int e = 0;
    for (int j = losses; j < kDataRows; ++j) blocks[e++] = {const_cast<uint8_t*>(data[j].data()), static_cast<uint8_t>(j)};
    for (int i = 0; i < losses; ++i) blocks[e++] = {work[i].data(), static_cast<uint8_t>(kDataRows + i)};
    return fec::erasureDecodeWith(*kernels, context.get(), kDataRows, kRecoveryRows, blocks.data(), blockBytes);
  };
  if (decode() != 0) {
    state.SkipWithError("decode refused");
    return;
  }
  for (int e = kDataRows - losses; e < kDataRows; ++e) {
    if (std::memcmp(blocks[e].data, data[blocks[e].row].data(), blockBytes) != 0) {
      state.SkipWithError("wrong bytes");
      return;
    }
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(decode());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(losses) * blockBytes);
}

#if SONMARIX_BENCH_ISAL
// ISA-L as its examples decode: the k x k matrix of the surviving rows is inverted, the rows of
// the lost data taken from the inverse, tables made and the data rebuilt from k survivors. With
// cachedMatrix the inversion and the tables are made once, outside the timing: the data path only.
void benchIsal(benchmark::State& state, int blockBytes, int losses, bool cachedMatrix) {
  const int k = kDataRows, m = kRecoveryRows;
  std::vector<Bytes> data = randomBlocks(k, blockBytes, 1);
  std::vector<Bytes> parity(m, Bytes(blockBytes));
  std::vector<uint8_t> encodeMatrix((k + m) * k);
  gf_gen_cauchy1_matrix(encodeMatrix.data(), k + m, k);
  std::vector<uint8_t> tables(k * m * 32);
  ec_init_tables(k, m, &encodeMatrix[k * k], tables.data());
  std::vector<uint8_t*> dataPtrs, parityPtrs;
  for (Bytes& d : data) dataPtrs.push_back(d.data());
  for (Bytes& p : parity) parityPtrs.push_back(p.data());
  ec_encode_data(blockBytes, k, m, tables.data(), dataPtrs.data(), parityPtrs.data());

  std::vector<int> survivors;
  for (int j = losses; j < k; ++j) survivors.push_back(j);
  for (int i = 0; i < losses; ++i) survivors.push_back(k + i);
  std::vector<uint8_t*> sources;
  for (int s : survivors) sources.push_back(s < k ? data[s].data() : parity[s - k].data());
  std::vector<Bytes> out(losses, Bytes(blockBytes));
  std::vector<uint8_t*> outPtrs;
  for (Bytes& o : out) outPtrs.push_back(o.data());

  std::vector<uint8_t> sub(k * k), inverse(k * k), decodeMatrix(losses * k), decodeTables(k * losses * 32);
  auto prepare = [&] {
    for (int r = 0; r < k; ++r) std::memcpy(&sub[r * k], &encodeMatrix[survivors[r] * k], k);
    if (gf_invert_matrix(sub.data(), inverse.data(), k) != 0) return false;
    for (int i = 0; i < losses; ++i) std::memcpy(&decodeMatrix[i * k], &inverse[i * k], k);
    ec_init_tables(k, losses, decodeMatrix.data(), decodeTables.data());
    return true;
  };
  if (!prepare()) {
    state.SkipWithError("singular");
    return;
  }
  ec_encode_data(blockBytes, k, losses, decodeTables.data(), sources.data(), outPtrs.data());
  for (int i = 0; i < losses; ++i) {
    if (out[i] != data[i]) {
      state.SkipWithError("wrong bytes");
      return;
    }
  }
  for (auto _ : state) {
    if (!cachedMatrix) benchmark::DoNotOptimize(prepare());
    ec_encode_data(blockBytes, k, losses, decodeTables.data(), sources.data(), outPtrs.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(losses) * blockBytes);
}
#endif

#if SONMARIX_BENCH_JERASURE
// Jerasure's Cauchy bit-matrix code with w = 8 and one packet per sub-block. Its packets must be a
// multiple of 8 bytes, so it cannot take 1,296-byte blocks; it runs there at 1,280 bytes, the
// nearest length it accepts, and the ratio compares bytes per second.
int jerasureBlockBytes(int blockBytes) { return blockBytes / 64 * 64; }

void benchJerasure(benchmark::State& state, int requestedBlockBytes, int losses, bool scheduled) {
  const int k = kDataRows, m = kRecoveryRows, w = 8;
  const int blockBytes = jerasureBlockBytes(requestedBlockBytes);
  const int packetBytes = blockBytes / w;
  std::vector<Bytes> data = randomBlocks(k, blockBytes, 1);
  const std::vector<Bytes> original = data;
  std::vector<Bytes> coding(m, Bytes(blockBytes));
  int* matrix = cauchy_good_general_coding_matrix(k, m, w);
  int* bitmatrix = jerasure_matrix_to_bitmatrix(k, m, w, matrix);
  std::vector<char*> dataPtrs, codingPtrs;
  for (Bytes& d : data) dataPtrs.push_back(reinterpret_cast<char*>(d.data()));
  for (Bytes& c : coding) codingPtrs.push_back(reinterpret_cast<char*>(c.data()));
  jerasure_bitmatrix_encode(k, m, w, bitmatrix, dataPtrs.data(), codingPtrs.data(), blockBytes, packetBytes);

  std::vector<int> erasures;
  for (int i = 0; i < losses; ++i) erasures.push_back(i);
  erasures.push_back(-1);
  auto decode = [&] {
    return scheduled ? jerasure_schedule_decode_lazy(k, m, w, bitmatrix, erasures.data(), dataPtrs.data(),
                                                     codingPtrs.data(), blockBytes, packetBytes, 1)
                     : jerasure_bitmatrix_decode(k, m, w, bitmatrix, 0, erasures.data(), dataPtrs.data(),
                                                 codingPtrs.data(), blockBytes, packetBytes);
  };
  for (int i = 0; i < losses; ++i) std::memset(data[i].data(), 0, blockBytes);
  if (decode() != 0 || data != original) {
    state.SkipWithError("decode failed");
  } else {
    for (auto _ : state) {
      benchmark::DoNotOptimize(decode());
      benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(losses) * blockBytes);
  }
  free(bitmatrix);
  free(matrix);
}
#endif

// Keeps every run's throughput so that the ratios can be printed after the console report.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

void printRatios(const std::map<std::string, double>& rates) {
  auto rate = [&](const char* library, int blockBytes, int losses) {
    const auto it = rates.find(name(library, blockBytes, losses));
    return it == rates.end() ? 0.0 : it->second;
  };
  std::printf("\nRebuilt data per second (GB/s) and the decoder's ratio to each reference (k = %d, m = %d):\n",
              kDataRows, kRecoveryRows);
  std::printf("%6s %6s %9s | %9s %7s | %9s %7s | %9s %7s | %9s %7s\n", "block", "losses", "sonmarix", "isa-l",
              "ratio", "isa-l*", "ratio", "jer-sched", "ratio", "jer-bm", "ratio");
  for (int blockBytes : kBlockSizes) {
    for (int losses : kLosses) {
      const double ours = rate("sonmarix", blockBytes, losses);
      std::printf("%6d %6d %9.2f", blockBytes, losses, ours / 1e9);
      for (const char* reference : {"isa-l", "isa-l-cached-matrix", "jerasure-scheduled", "jerasure-bitmatrix"}) {
        const double theirs = rate(reference, blockBytes, losses);
        if (theirs > 0) {
          std::printf(" | %9.2f %7.2f", theirs / 1e9, ours / theirs);
        } else {
          std::printf(" | %9s %7s", "-", "-");
        }
      }
      std::printf("\n");
    }
  }
  std::printf("isa-l*: matrix inverted and tables made once, outside the timing (data path only).\n");
  std::printf("jer-*: Jerasure needs blocks of a multiple of 64 bytes; the 1296 rows run it at 1280 bytes.\n");
}

}  // namespace

int main(int argc, char** argv) {
  for (int blockBytes : kBlockSizes) {
    for (int losses : kLosses) {
      benchmark::RegisterBenchmark(name("sonmarix", blockBytes, losses).c_str(), benchSonmarix, blockBytes, losses,
                                   &fec::activeXorKernels());
      benchmark::RegisterBenchmark(name("sonmarix-portable", blockBytes, losses).c_str(), benchSonmarix, blockBytes,
                                   losses, &fec::portableXorKernels());
#if SONMARIX_BENCH_ISAL
      benchmark::RegisterBenchmark(name("isa-l", blockBytes, losses).c_str(), benchIsal, blockBytes, losses, false);
      benchmark::RegisterBenchmark(name("isa-l-cached-matrix", blockBytes, losses).c_str(), benchIsal, blockBytes,
                                   losses, true);
#endif
#if SONMARIX_BENCH_JERASURE
      benchmark::RegisterBenchmark(name("jerasure-scheduled", blockBytes, losses).c_str(), benchJerasure, blockBytes,
                                   losses, true);
      benchmark::RegisterBenchmark(name("jerasure-bitmatrix", blockBytes, losses).c_str(), benchJerasure, blockBytes,
                                   losses, false);
#endif
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printRatios(reporter.rates);
  benchmark::Shutdown();
  return 0;
}
