// Test helper for segmenter_oracle_test.py: reads a JSON array of strings on
// standard input and writes the segmenter's cut of each as a JSON array of
// arrays of pieces. With "--dict-dir DIR" the dictionary DIR/dict.txt
// replaces the built-in one first (its error goes to standard error, exit 2).
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/fts/default_segmenter.h"

int main(int argc, char** argv) {
  using namespace tarn_core::engine::fts;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--dict-dir") {
    if (auto r = set_jieba_dict_dir(args[1]); !r) {
      std::cerr << r.error().message() << "\n";
      return 2;
    }
  } else if (!args.empty()) {
    std::cerr << "usage: segment_cut_tool [--dict-dir DIR] < texts.json\n";
    return 1;
  }
  const std::string input(std::istreambuf_iterator<char>(std::cin), {});
  const auto texts = nlohmann::json::parse(input);
  const auto segmenter = current_segmenter();
  nlohmann::json out = nlohmann::json::array();
  std::vector<std::string_view> pieces;
  for (const auto& text : texts) {
    pieces.clear();
    const auto& s = text.get_ref<const std::string&>();
    segmenter->cut(s, pieces);
    auto& cut = out.emplace_back(nlohmann::json::array());
    for (auto p : pieces) cut.push_back(std::string(p));
  }
  std::cout << out.dump() << "\n";
  return 0;
}
