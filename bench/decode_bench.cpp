// decode_bench: decoding a Record.List answer of 3,000 records (about 1 MB),
// in MB/s (10^6 bytes) and in heap allocations per decode, beside the cost of
// the JSON parse alone with a parser that is kept, which is the most any
// decoder on this parser could reach.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "bench/bench_main.h"
#include "tolva/dnspod.h"

namespace {

// Every operator new of the program, counted.
std::atomic<long> allocations{0};

// The answer's shape of the real service: compact, the line's name escaped.
std::string recordListBody(int records) {
  // The domain part comes first, with both record counts set to `records`, followed by the opening
  // of the record array.
  std::string body =
      R"({"status":{"code":"1","message":"Action completed successful","created_at":)"
      R"("2026-12-16 08:00:00"},"domain":{"id":"82845219","name":"example.com","punycode":)"
      R"("example.com","grade":"DP_Free","owner":"owner@example.net","ttl":600,"dnspod_ns":)"
      R"(["ns1.example.net","ns2.example.net"],"status":"enable"},"info":{"sub_domains":")" +
      std::to_string(records) + R"(","record_total":")" + std::to_string(records) +
      R"("},"records":[)";
  for (int i = 0; i < records; ++i) {
    const std::string n = std::to_string(i);
    if (i > 0) body += ',';
    body += R"({"id":")" + std::to_string(16894439 + i) + R"(","ttl":"600","value":"198.51.)" +
            std::to_string(i % 256) + "." + std::to_string(i / 256) +
            R"(","enabled":"1","status":"enable","updated_on":"2026-12-16 08:00:)" +
            std::to_string(10 + i % 50) + R"(","name":"host-)" + n +
            R"(","line":"\u9ed8\u8ba4","line_id":"0","type":"A","weight":null,)"
            R"("monitor_status":"","remark":"a machine in rack )" +
            n +
            R"( of the lab, on the second floor by the door","use_aqb":"no","mx":"0","hold":"no"})";
  }
  return body + "]}";
}

void DecodeRecordList3000(benchmark::State& state) {
  const std::string body = recordListBody(3000);
  {
    const tolva::Result<tolva::RecordList> once = tolva::DecodeRecordList(body);
    if (once.Err || once.Value.Records.size() != 3000 || once.Value.Records[7].Line != "默认") {
      return state.SkipWithError("the answer does not decode as expected");
    }
  }
  // Taken after the check decode, so only the timed loop's allocations are counted; the benchmark
  // library's own allocations in the loop count too.
  const long before = allocations.load();
  for (auto _ : state) {
    tolva::Result<tolva::RecordList> list = tolva::DecodeRecordList(body);
    benchmark::DoNotOptimize(list);
  }
  const double n = static_cast<double>(state.iterations());
  // For example, 46,000 allocations over 20 iterations shows 2,300 per decode.
  state.counters["allocs/decode"] = static_cast<double>(allocations.load() - before) / n;
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(body.size()) / 1e6 * n, benchmark::Counter::kIsRate);
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(DecodeRecordList3000)->Unit(benchmark::kMillisecond);

void ParseOnly3000(benchmark::State& state) {
  const std::string body = recordListBody(3000);
  // Kept across iterations, so its internal buffers are reused; each pass still copies the body
  // into a fresh padded_string, and that copy is counted and timed.
  simdjson::dom::parser parser;
  const long before = allocations.load();
  for (auto _ : state) {
    const simdjson::padded_string padded(body);
    simdjson::dom::element root;
    // get() stores the root and returns the error code; any failure ends the run with an error.
    if (parser.parse(padded).get(root) != simdjson::SUCCESS) {
      return state.SkipWithError("the answer does not parse");
    }
    benchmark::DoNotOptimize(root);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["allocs/decode"] = static_cast<double>(allocations.load() - before) / n;
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(body.size()) / 1e6 * n, benchmark::Counter::kIsRate);
}
BENCHMARK(ParseOnly3000)->Unit(benchmark::kMillisecond);

}  // namespace

// A sanitizer's runtime brings its own operator new, so under one the
// allocations go uncounted (and show as 0).
#ifndef BENCH_UNCOUNTED_ALLOCATIONS

// GCC takes the replaced operators' free() for a mismatch once it inlines them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Size 0 becomes 1, so malloc still returns a distinct non-null pointer, as operator new must.
void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The array and nothrow array forms forward to the counted forms, so each allocation counts once.
void* operator new[](std::size_t size) { return operator new(size); }
// Returns null on failure instead of throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++allocations;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void* operator new(std::size_t size, std::align_val_t align) {
  ++allocations;
  const size_t a = static_cast<size_t>(align);
  // aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up: 100 bytes
  // at alignment 64 becomes 128.
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) { return operator new(size, align); }
// Every delete frees with free(), which takes memory from both malloc and aligned_alloc.
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

#endif  // BENCH_UNCOUNTED_ALLOCATIONS

int main(int argc, char** argv) { return bench::RunBenchmarks(argc, argv); }
