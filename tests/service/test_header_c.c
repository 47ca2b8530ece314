/* The host header is plain C: a C host compiles against it and sees the same layout. */
#include <stddef.h>

#include "qlmk.h"

int qlmk_c_header_sizes(void) {
    return (int)(sizeof(load_model_inputs) + sizeof(generation_inputs) + sizeof(generation_outputs) +
                 sizeof(token_count_outputs) + sizeof(logit_bias));
}
