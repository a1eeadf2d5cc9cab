// Test helper for ann_builders_oracle_test.py: reads one build request as
// JSON on standard input, runs it through Collection's builders on a
// private worker pool and writes the result as JSON. Floats travel as their
// 32-bit patterns so nothing is lost in decimal text.
//   in:  {"build": "hnsw" | "vamana" | "ivf", "threads": T, "dim": D,
//         "docs": [{"id": s, "bits": [u32...]} | {"id": s, "fp16": [u16...]}
//                  | {"id": s, "sparse": true} | {"id": s}], plus
//         hnsw: "m", "metric"; vamana: "r", "l", "maxc", "saturate",
//         "metric", "alpha"; ivf: "n_list", "n_iters"}
//   out: {"entry_ids": [...], "adj": {id: [...]}} for graphs,
//        {"centroids": [[u32...]], "postings": [[id...]]} for IVF,
//        {"error": message} when a builder refuses.
#include <bit>
#include <cstdint>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "concurrency/worker_pool.h"
#include "engine/collection.h"
#include "engine/index/ann_graph.h"

namespace tc = tarn_core;
using nlohmann::json;

int main() {
  const std::string input(std::istreambuf_iterator<char>(std::cin), {});
  const json req = json::parse(input);
  std::vector<tc::model::Doc> docs;
  for (const auto& d : req["docs"]) {
    tc::model::Doc doc;
    doc.id = d["id"].get<std::string>();
    if (d.contains("bits")) {
      tc::model::Dense v;
      for (const auto& b : d["bits"]) v.push_back(std::bit_cast<float>(b.get<uint32_t>()));
      doc.vectors.emplace("v", std::move(v));
    } else if (d.contains("fp16")) {
      doc.vectors.emplace("v", tc::model::DenseFp16{d["fp16"].get<std::vector<uint16_t>>()});
    } else if (d.contains("sparse")) {
      doc.vectors.emplace("v", tc::model::Sparse{{"k", 1.0}});
    }
    docs.push_back(std::move(doc));
  }
  tc::model::CollectionSchema schema{
      "oracle", {}, {{"v", tc::DataType::VectorFp32, req["dim"].get<uint32_t>(), std::nullopt}}};
  const tc::engine::Collection coll(std::move(schema), std::move(docs), {}, {});
  tc::concurrency::WorkerPool pool(req["threads"].get<unsigned>());
  tc::concurrency::ScopedPoolOverride use(pool);

  json out;
  const std::string build = req["build"];
  if (build == "ivf") {
    auto c = coll.build_ivf_coarse_centroids("v", req["n_list"], req["n_iters"]);
    if (!c) {
      out["error"] = c.error().message();
    } else {
      auto p = coll.build_ivf_postings("v", *c);
      out["centroids"] = json::array();
      for (const auto& centroid : *c) {
        auto& bits = out["centroids"].emplace_back(json::array());
        for (float x : centroid) bits.push_back(std::bit_cast<uint32_t>(x));
      }
      out["postings"] = *p;
    }
  } else {
    auto g = build == "hnsw"
                 ? coll.build_hnsw_graph("v", req["m"], req["metric"])
                 : coll.build_vamana_graph("v", req["r"], req["l"], req["maxc"], req["saturate"],
                                           req["metric"], req["alpha"]);
    if (!g) {
      out["error"] = g.error().message();
    } else {
      out["entry_ids"] = g->entry_ids;
      out["adj"] = json::object();
      for (const auto& [id, list] : g->adjacency()) out["adj"][id] = list;
    }
  }
  std::cout << out.dump() << "\n";
  return 0;
}
