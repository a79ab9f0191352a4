// Cost of decoding one create-room message against one pass of the JSON reader alone over the
// same bytes (a copy of the message, then RapidJSON's in-place SAX reader with a handler that
// keeps nothing), run in the same invocation; the table at the end gives the ratios.
//
//   build-rel/bench/json/json_bench [--benchmark_repetitions=N ...]
//
// decode/reader is what the decode costs against the one pass every JSON decode needs: beyond it
// are the rules of the service (field matching, UTF-8 repair, the copies into the record) and the
// mending pass before the reader, whose own share prepare/decode gives.
#include <benchmark/benchmark.h>
#include <rapidjson/reader.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "bench/common/rates.h"
#include "models/create_room.h"
#include "platform/json/prepare.h"

namespace {

struct Message {
  const char* name;
  std::string value;
};

const std::vector<Message>& Messages() {
  static const std::vector<Message> messages = {
      // The usual message: eleven short strings.
      {"typical",
       R"({"clubid":"100234","createkey":"ck-5f2a9c31","creater":"88412","gameid":"17",)"
       R"("hashcode":"9e107d9d372bb6826bd81d3542a419d6","recordid":"7310045522","region":"cn-east",)"
       R"("roomkey":"443190","tmCreate":"2025-03-07 09:05:03","tmEnd":"2025-03-07 09:35:03",)"
       R"("tmstart":"2025-03-07 09:05:10"})"},
      // Members the service ignores, numbers among them, and non-ASCII text with escapes.
      {"extras", R"({"clubid":"100234","createkey":"ck-5f2a9c31","creater":"88412","gameid":"17",)"
                 R"("hashcode":"9e107d9d372bb6826bd81d3542a419d6","recordid":"7310045522",)"
                 R"("region":"\u534e\u4e1c-\u4e0a\u6d77","roomkey":"443190","seats":[1,2,3,4],)"
                 R"("ts":1741338303123,"rate":0.25,"tmCreate":"2025-03-07 09:05:03",)"
                 R"("tmEnd":"2025-03-07 09:35:03","tmstart":"2025-03-07 09:05:10","v":2})"},
  };
  return messages;
}

// The reader alone: every event accepted, nothing kept.
struct NullHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, NullHandler> {};

// A call of its own, so that instruction counts (valgrind --tool=callgrind) can name it.
[[gnu::noinline]] bool ReaderPass(std::string_view value) {
  std::string buffer(value);
  rapidjson::InsituStringStream in(buffer.data());
  NullHandler handler;
  rapidjson::Reader reader;
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag |
                              rapidjson::kParseStopWhenDoneFlag |
                              rapidjson::kParseNumbersAsStringsFlag;
  return !reader.Parse<kFlags>(in, handler).IsError();
}

void BM_ReaderPass(benchmark::State& state) {
  const std::string& value = Messages()[static_cast<std::size_t>(state.range(0))].value;
  for (auto _ : state) benchmark::DoNotOptimize(ReaderPass(value));
  state.SetItemsProcessed(state.iterations());
}

// The mending pass before the reader, on a copy as the decode makes it.
void BM_Prepare(benchmark::State& state) {
  const std::string& value = Messages()[static_cast<std::size_t>(state.range(0))].value;
  for (auto _ : state) {
    std::string buffer(value);
    cr::json::PrepareForReader(buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Decode(benchmark::State& state) {
  const std::string& value = Messages()[static_cast<std::size_t>(state.range(0))].value;
  for (auto _ : state) {
    auto result = cr::models::DecodeCreateRoom(value);
    if (!result.err.ok()) state.SkipWithError(result.err.message().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}

void Args(benchmark::internal::Benchmark* b) {
  for (std::size_t i = 0; i < Messages().size(); ++i) b->Arg(static_cast<int>(i));
}

BENCHMARK(BM_ReaderPass)->Name("reader_pass")->Apply(Args);
BENCHMARK(BM_Prepare)->Name("prepare")->Apply(Args);
BENCHMARK(BM_Decode)->Name("decode")->Apply(Args);

// For each message the decode's time against the reader's pass (decode / reader) and the mending
// pass's time against the decode (prepare / decode).
void PrintRatios(const cr::bench::Rates& rates) {
  std::printf("\n%-10s %10s %10s %10s %16s %16s\n", "message", "reader ns", "prepare ns",
              "decode ns", "decode/reader", "prepare/decode");
  for (std::size_t i = 0; i < Messages().size(); ++i) {
    const std::string arg = std::to_string(i);
    const auto decode = rates.find("decode/" + arg);
    const auto reader = rates.find("reader_pass/" + arg);
    const auto prepare = rates.find("prepare/" + arg);
    if (decode == rates.end() || reader == rates.end() || prepare == rates.end()) continue;
    std::printf("%-10s %10.1f %10.1f %10.1f %16.3f %16.3f\n", Messages()[i].name,
                1e9 / reader->second, 1e9 / prepare->second, 1e9 / decode->second,
                reader->second / decode->second, decode->second / prepare->second);
  }
}

}  // namespace

int main(int argc, char** argv) { cr::bench::RunWithRatios(argc, argv, PrintRatios); }
