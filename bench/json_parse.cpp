// Parse time of large flat JSON objects, against floors measured in the same run: the library's
// validation alone (no document built) and its unordered document. Ratios are min/median/max over
// the rounds.
//
//   build/release/bench/json_parse [rounds=7]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json.h"

namespace {

using Clock = std::chrono::steady_clock;

// A flat object of n members whose keys are padded to key_len bytes.
std::string FlatObject(size_t n, size_t key_len) {
  std::string text = "{";
  for (size_t i = 0; i < n; ++i) {
    std::string key = "k" + std::to_string(i);
    key.resize(std::max(key.size(), key_len), 'x');
    if (i > 0) text += ",";
    text += "\"" + key + "\":" + std::to_string(i);
  }
  return text + "}";
}

double Seconds(const std::function<void()>& fn) {
  auto start = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void Report(const char* what, std::vector<double> ratios) {
  std::sort(ratios.begin(), ratios.end());
  std::printf("  %-44s min %.2f  median %.2f  max %.2f\n", what, ratios.front(),
              ratios[ratios.size() / 2], ratios.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::stoi(argv[1]) : 7;
  using zelkaro::base::json::Parse;

  // 12 MiB in 100,000 members, the most one object may hold.
  const std::string big = FlatObject(100000, 120);
  std::printf("flat object of %zu bytes, 100000 members\n", big.size());
  std::vector<double> ours, vs_accept, vs_dom;
  for (int r = 0; r < rounds; ++r) {
    double accept = Seconds([&] { (void)nlohmann::json::accept(big); });
    double dom = Seconds([&] {
      auto doc = nlohmann::json::parse(big);
      if (doc.size() != 100000) std::abort();
    });
    double parse = Seconds([&] {
      if (!Parse(big).ok()) std::abort();
    });
    ours.push_back(parse * 1000);
    vs_accept.push_back(parse / accept);
    vs_dom.push_back(parse / dom);
  }
  Report("our parse, ms", ours);
  Report("ratio to validation alone", vs_accept);
  Report("ratio to the library's unordered document", vs_dom);

  // The refusal of a 12 MiB object of more members than allowed.
  const std::string wide = FlatObject(1000000, 8);
  std::vector<double> refuse;
  for (int r = 0; r < rounds; ++r) {
    refuse.push_back(1000 * Seconds([&] {
                       if (Parse(wide).ok()) std::abort();
                     }));
  }
  std::printf("flat object of %zu bytes, 1000000 members (refused)\n", wide.size());
  Report("refusal, ms", refuse);

  // Growth with the number of members: linear for our parse, quadratic for an ordered document
  // that looks up every key it inserts.
  std::printf("growth from 20000 to 40000 members (2x the input)\n");
  const std::string small = FlatObject(20000, 16), twice = FlatObject(40000, 16);
  std::vector<double> ours_growth, ordered_growth;
  for (int r = 0; r < rounds; ++r) {
    ours_growth.push_back(Seconds([&] { (void)Parse(twice); }) /
                          Seconds([&] { (void)Parse(small); }));
    ordered_growth.push_back(Seconds([&] {
                               auto doc = nlohmann::ordered_json::parse(twice);
                               if (doc.empty()) std::abort();
                             }) /
                             Seconds([&] {
                               auto doc = nlohmann::ordered_json::parse(small);
                               if (doc.empty()) std::abort();
                             }));
  }
  Report("our parse: time ratio", ours_growth);
  Report("library's ordered document: time ratio", ordered_growth);
  return 0;
}
