// llama_v3 runtime on the current ggml.
#include "llama-util.h"

void llama_v3_log_set(llama_v3_log_callback log_callback, void * user_data) {
    llama_v3_log_global.callback = log_callback ? log_callback : llama_v3_log_callback_default;
    llama_v3_log_global.user_data = user_data;
}
