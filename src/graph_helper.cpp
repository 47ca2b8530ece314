// Computes graphs of the current ggml for the runtimes that build their own, with one work buffer
// kept for the life of the process.
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"
#include "model_adapter.h"

static std::vector<uint8_t> graph_work_buffer;

void qlmk_graph_compute_helper(ggml_cgraph * graph, int n_threads) {
    ggml_cplan plan = ggml_graph_plan(graph, n_threads, nullptr);
    if (plan.work_size > 0) {
        graph_work_buffer.resize(plan.work_size);
        plan.work_data = graph_work_buffer.data();
    }
    ggml_graph_compute(graph, &plan);
}

size_t qlmk_graph_work_size() { return graph_work_buffer.size(); }
const void * qlmk_graph_work_data() { return graph_work_buffer.data(); }
