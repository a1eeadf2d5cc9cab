#pragma once
// What the query roads count in a collection's telemetry: per road, one
// query and the candidates it scored, into the road's window of recent
// counts and the window of all roads.
// Thread safety: the telemetry's own (relaxed atomics, one mutex per window).

#include <cstdint>

namespace tarn_core::engine::stats {
struct QueryTelemetry;
}

namespace tarn_core::engine::query {

// The candidate roads of a vector query.
enum class Road { HNSW, IVF, LINEAR, DISKANN };

// Counts one query of `road` that scored `scored` candidates. (The pipeline
// counts the query itself when it starts; see record_diskann_query.)
void record_road(stats::QueryTelemetry& t, Road road, uint64_t scored);

// Counts a query answered from a DiskANN file, with `candidates` scored
// candidates: the query itself and its road.
void record_diskann_query(stats::QueryTelemetry& t, uint64_t candidates);

}  // namespace tarn_core::engine::query
