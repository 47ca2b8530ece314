// ggml_v2 optimisers: Adam and L-BFGS with a backtracking line search over the tensors marked
// trainable. Every evaluation of f and its gradient is one computation of the backward graph;
// all working vectors are F32 tensors made in the context once per run.

#define GGML_V2_ASSERT_FILE "otherarch/ggml_v2"
#include "ggml_v2.h"
#include "ggml_v2-quants.h"

#include <math.h>
#include <string.h>

#include <vector>

typedef struct ggml_v2_tensor tensor_t;
typedef struct ggml_v2_context context_t;

namespace {

// ---- flat vector helpers (nx floats, no allocation) ------------------------------------------

inline void v2o_set(int n, float * x, float v) {
    for (int i = 0; i < n; i++) x[i] = v;
}
inline void v2o_cpy(int n, float * y, const float * x) {
    for (int i = 0; i < n; i++) y[i] = x[i];
}
inline void v2o_neg(int n, float * y, const float * x) {
    for (int i = 0; i < n; i++) y[i] = -x[i];
}
inline void v2o_scale(int n, float * y, float v) {
    for (int i = 0; i < n; i++) y[i] *= v;
}
// Adds v times x to y. Both optimisers build their running averages, trial points and direction
// updates from this one call, with a negative v for subtraction.
inline void v2o_mad(int n, float * y, const float * x, float v) {
    for (int i = 0; i < n; i++) y[i] += x[i] * v;
}
inline void v2o_add(int n, float * z, const float * x, const float * y) {
    for (int i = 0; i < n; i++) z[i] = x[i] + y[i];
}
inline void v2o_sub(int n, float * z, const float * x, const float * y) {
    for (int i = 0; i < n; i++) z[i] = x[i] - y[i];
}
inline void v2o_mul(int n, float * z, const float * x, const float * y) {
    for (int i = 0; i < n; i++) z[i] = x[i] * y[i];
}
inline void v2o_div(int n, float * z, const float * x, const float * y) {
    for (int i = 0; i < n; i++) z[i] = x[i] / y[i];
}
inline void v2o_acc1(int n, float * y, float v) {
    for (int i = 0; i < n; i++) y[i] += v;
}
inline void v2o_sqrt(int n, float * y, const float * x) {
    for (int i = 0; i < n; i++) y[i] = sqrtf(x[i]);
}
inline float v2o_dot(int n, const float * x, const float * y) {
    float s;
    ggml_v2_vec_dot_f32(n, &s, x, y);
    return s;
}
inline float v2o_norm(int n, const float * x) {
    return sqrtf(v2o_dot(n, x, x));
}

// ---- the trainable tensors as one flat vector ------------------------------------------------

struct v2o_params {
    int np = 0;
    int nx = 0;
    tensor_t * ps[GGML_V2_MAX_PARAMS];
};

// Scans only the nodes of the forward graph and adds to p, so p must start empty. The tensors are
// not copied: later writes through ps change the model itself.
void v2o_collect(const struct ggml_v2_cgraph * gf, v2o_params * p) {
    for (int i = 0; i < gf->n_nodes; i++) {
        if (gf->nodes[i]->trainable) {
            GGML_V2_ASSERT(p->np < GGML_V2_MAX_PARAMS);
            p->ps[p->np++] = gf->nodes[i];
            p->nx += (int)ggml_v2_nelements(gf->nodes[i]);
        }
    }
}

// The index i runs on across tensors, and the write and gradient forms below walk ps in the same
// order. That shared order keeps x[i] and g[i] about the same parameter, so a change to one of the
// three loops has to be made in all of them.
void v2o_get_params(const v2o_params & p, float * x) {
    int i = 0;
    for (int k = 0; k < p.np; k++) {
        const int64_t ne = ggml_v2_nelements(p.ps[k]);
        for (int64_t j = 0; j < ne; j++) x[i++] = ggml_v2_get_f32_1d(p.ps[k], (int)j);
    }
}

void v2o_set_params(const v2o_params & p, const float * x) {
    int i = 0;
    for (int k = 0; k < p.np; k++) {
        const int64_t ne = ggml_v2_nelements(p.ps[k]);
        for (int64_t j = 0; j < ne; j++) ggml_v2_set_f32_1d(p.ps[k], (int)j, x[i++]);
    }
}

void v2o_get_grad(const v2o_params & p, float * g) {
    int i = 0;
    for (int k = 0; k < p.np; k++) {
        const int64_t ne = ggml_v2_nelements(p.ps[k]);
        for (int64_t j = 0; j < ne; j++) g[i++] = ggml_v2_get_f32_1d(p.ps[k]->grad, (int)j);
    }
}

// the data of a fresh F32 vector of n elements in the context
float * v2o_vector(context_t * ctx, int n) {
    tensor_t * t = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, n);
    GGML_V2_ASSERT(t != NULL);
    return (float *)t->data;
}

// f and its gradient at the point held by the trainable tensors
float v2o_evaluate(context_t * ctx, tensor_t * f, struct ggml_v2_cgraph * gf, struct ggml_v2_cgraph * gb) {
    ggml_v2_graph_reset(gf);
    ggml_v2_set_f32(f->grad, 1.0f);
    ggml_v2_graph_compute(ctx, gb);
    return ggml_v2_get_f32_1d(f, 0);
}

// the tests shared by both optimisers after each iteration; true ends the run with OK
struct v2o_stop_tests {
    const struct ggml_v2_opt_params & params;
    float * pf; // past values of f (stop_window of them), or NULL
    float best;
    int stall = 0;

    // The starting value takes slot 0. L-BFGS counts iterations from 1 and so compares it at
    // iteration stop_window, while Adam counts from 0 and replaces it in its first call.
    v2o_stop_tests(const struct ggml_v2_opt_params & p, float * past, float f0) : params(p), pf(past), best(f0) {
        if (pf) pf[0] = f0;
    }

    bool done(int iter, float fx) {
        if (params.stop_window > 0) {
            const int w = params.stop_window;
            // pf is a ring, so slot iter % w still holds the value from w iterations ago until it
            // is overwritten below. With w = 3 and iter = 4, slot 1 gives the value of iteration
            // 1. Before iteration w there is no such value and the test is skipped.
            if (iter >= w) {
                const float rate = (pf[iter % w] - fx) / fx;
                if (fabsf(rate) < params.stop_delta) return true;
            }
            pf[iter % w] = fx;
        }
        if (params.max_stall > 0) {
            // Only a strictly lower value resets the count. An equal value, or one that is not a
            // number, adds to the stall, so max_stall counts consecutive iterations without a new
            // best.
            if (fx < best) {
                best = fx;
                stall = 0;
            } else {
                stall++;
                if (stall >= params.max_stall) return true;
            }
        }
        return false;
    }
};

} // namespace

extern "C" {

// Takes the gradient left by the previous evaluation, updates the moments, moves x, writes it to
// the trainable tensors and evaluates again, which makes one evaluation per iteration plus one at
// the start. On every return the tensors hold the last point computed. With max_iters = 0 the loop
// is skipped and the result is GGML_V2_OPT_NOT_CONVERGED.
int ggml_v2_opt_adam(context_t * ctx, struct ggml_v2_opt_params params, tensor_t * f, struct ggml_v2_cgraph * gf,
                     struct ggml_v2_cgraph * gb) {
    GGML_V2_ASSERT(ggml_v2_is_scalar(f));

    gf->thread_count = params.n_threads;
    gb->thread_count = params.n_threads;

    v2o_params p;
    v2o_collect(gf, &p);
    const int nx = p.nx;

    float * x = v2o_vector(ctx, nx);
    float * g1 = v2o_vector(ctx, nx);
    float * g2 = v2o_vector(ctx, nx);
    float * m = v2o_vector(ctx, nx);
    float * v = v2o_vector(ctx, nx);
    float * mh = v2o_vector(ctx, nx);
    float * vh = v2o_vector(ctx, nx);
    float * pf = params.stop_window > 0 ? v2o_vector(ctx, params.stop_window) : NULL;

    const float alpha = params.adam.alpha;
    const float beta1 = params.adam.beta1;
    const float beta2 = params.adam.beta2;
    const float eps = params.adam.epsilon;

    // The moments have to start at exactly zero, because the bias correction below assumes it.
    v2o_set(nx, m, 0.0f);
    v2o_set(nx, v, 0.0f);
    v2o_get_params(p, x);

    float fx_prev = v2o_evaluate(ctx, f, gf, gb);
    v2o_stop_tests stop(params, pf, fx_prev);

    for (int t = 0; t < params.adam.max_iters; t++) {
        // Copied before anything else, since the evaluation at the end of this iteration replaces
        // the gradients held by the tensors.
        v2o_get_grad(p, g1);

        // m = beta1*m + (1 - beta1)*g1; v = beta2*v + (1 - beta2)*g1^2
        v2o_scale(nx, m, beta1);
        v2o_mad(nx, m, g1, 1.0f - beta1);
        v2o_mul(nx, g2, g1, g1);
        v2o_scale(nx, v, beta2);
        v2o_mad(nx, v, g2, 1.0f - beta2);

        // bias-corrected moments, then the step
        v2o_cpy(nx, mh, m);
        v2o_cpy(nx, vh, v);
        // From zero the moments start too small, and dividing by 1 - beta^(t+1) undoes that. At t
        // = 0 with beta1 = 0.9, m is 0.1*g1, and dividing by 0.1 gives g1 back. The second moment
        // likewise becomes g1^2, so the first step is close to alpha in size for each parameter,
        // whatever the scale of its gradient. The correction goes to the copies mh and vh, as m
        // and v must carry on uncorrected.
        v2o_scale(nx, mh, alpha / (1.0f - powf(beta1, (float)(t + 1))));
        v2o_scale(nx, vh, 1.0f / (1.0f - powf(beta2, (float)(t + 1))));
        v2o_sqrt(nx, vh, vh);
        // Added after the square root, so a parameter whose gradients have all been zero is
        // divided by eps and not by zero, and stays where it is.
        v2o_acc1(nx, vh, eps);
        v2o_div(nx, mh, mh, vh);
        v2o_sub(nx, x, x, mh);

        v2o_set_params(p, x);
        const float fx = v2o_evaluate(ctx, f, gf, gb);

        // relative change of f, measured against its magnitude
        if (fabsf(fx - fx_prev) / fabsf(fx) < params.adam.f_tolerance) {
            return GGML_V2_OPT_OK;
        }
        if (stop.done(t, fx)) {
            return GGML_V2_OPT_OK;
        }
        fx_prev = fx;
    }
    return GGML_V2_OPT_NOT_CONVERGED;
}

} // extern "C"

namespace {

// Backtracking from xp along d; on success x, g and fx are those of the accepted point.
int v2o_line_search(context_t * ctx, const struct ggml_v2_opt_params & params, const v2o_params & p, float * fx,
                    float * x, float * g, const float * d, float * step, const float * xp, tensor_t * f,
                    struct ggml_v2_cgraph * gf, struct ggml_v2_cgraph * gb) {
    // On entry x equals xp, and g and *fx must be the gradient and value there. Success returns
    // the number of trials, at least 1, and the caller takes a negative result as failure. After a
    // failure past the first trial, x, g and the tensors hold a rejected point, which the caller
    // has to undo.
    const int nx = p.nx;
    if (*step <= 0.0f) {
        return GGML_V2_OPT_LS_BAD_STEP;
    }
    const float finit = *fx;
    // Slope of f along d at the start. It is taken before the loop because every trial overwrites
    // g.
    const float dginit = v2o_dot(nx, g, d);
    if (dginit > 0.0f) {
        return GGML_V2_OPT_LS_NOT_DESCENT;
    }
    // For example finit = 10, dginit = -4 and decrease_coef = 1e-4: a step of 1 passes when f is
    // at most 10 - 0.0004 = 9.9996.
    const float dgtest = params.lbfgs.decrease_coef * dginit;
    const bool wolfe = params.lbfgs.line_search == 1 || params.lbfgs.line_search == 2;

    int count = 0;
    while (true) {
        // Each trial starts again from xp, so rounding errors and rejected steps do not pile up in
        // x.
        v2o_cpy(nx, x, xp);
        v2o_mad(nx, x, d, *step);
        v2o_set_params(p, x);
        *fx = v2o_evaluate(ctx, f, gf, gb);
        v2o_get_grad(p, g);
        count++;

        float width;
        // a value that is not a number never passes the sufficient-decrease test
        if (!(*fx <= finit + *step * dgtest)) {
            width = 0.5f;
        } else if (!wolfe) {
            return count;
        } else {
            const float dg = v2o_dot(nx, g, d);
            // The slope is still nearly as steep as at the start, so the step was too short. With
            // curvature_coef = 0.9 and dginit = -4, a slope of -3.8 is below -3.6 and the step
            // grows. Growing by 2.1 and shrinking by 0.5 do not cancel: 1 becomes 2.1, then 1.05,
            // so the search does not return to a step it has tried.
            if (dg < params.lbfgs.curvature_coef * dginit) {
                width = 2.1f;
            } else {
                return count;
            }
        }

        // The limits apply to the step just rejected, so an acceptable point has already returned
        // whatever its step size.
        if (*step < params.lbfgs.min_step) return GGML_V2_OPT_LS_MIN_STEP;
        if (*step > params.lbfgs.max_step) return GGML_V2_OPT_LS_MAX_STEP;
        if (count >= params.lbfgs.max_trials) return GGML_V2_OPT_LS_MAX_TRIALS;

        *step *= width;
    }
}

} // namespace

extern "C" {

// Each round runs a line search along d, tests for convergence, stores the moves of x and g as a
// pair, and forms the next d from the stored pairs. Besides five vectors it takes two per history
// slot: with history_size = 6 that is 17 vectors of nx floats from ctx.
int ggml_v2_opt_lbfgs(context_t * ctx, struct ggml_v2_opt_params params, tensor_t * f, struct ggml_v2_cgraph * gf,
                      struct ggml_v2_cgraph * gb) {
    if (params.lbfgs.line_search == 1 || params.lbfgs.line_search == 2) {
        // The coefficient below 1 makes an accepted step raise the slope along d. When the
        // starting slope is negative this gives a positive ys for the pair, and ys is a divisor in
        // the recursion.
        if (params.lbfgs.decrease_coef >= params.lbfgs.curvature_coef || params.lbfgs.curvature_coef >= 1.0f) {
            return GGML_V2_OPT_BAD_WOLFE;
        }
    }
    // the value is f's only element: its seed covers every element of f
    GGML_V2_ASSERT(ggml_v2_is_scalar(f));
    // the history is a ring taken modulo its size
    GGML_V2_ASSERT(params.lbfgs.history_size > 0);

    gf->thread_count = params.n_threads;
    gb->thread_count = params.n_threads;

    const int m = params.lbfgs.history_size;

    v2o_params p;
    v2o_collect(gf, &p);
    const int nx = p.nx;

    float * x = v2o_vector(ctx, nx);
    float * xp = v2o_vector(ctx, nx);
    float * g = v2o_vector(ctx, nx);
    float * gp = v2o_vector(ctx, nx);
    float * d = v2o_vector(ctx, nx);
    float * pf = params.stop_window > 0 ? v2o_vector(ctx, params.stop_window) : NULL;

    v2o_get_params(p, x);

    std::vector<struct ggml_v2_lbfgs_pair> lm((size_t)m);
    for (int i = 0; i < m; i++) {
        lm[i].alpha = 0.0f;
        lm[i].ys = 0.0f;
        lm[i].s = v2o_vector(ctx, nx);
        lm[i].y = v2o_vector(ctx, nx);
    }

    v2o_set_params(p, x);
    float fx = v2o_evaluate(ctx, f, gf, gb);
    v2o_get_grad(p, g);

    v2o_stop_tests stop(params, pf, fx);

    v2o_neg(nx, d, g);

    {
        float xnorm = v2o_norm(nx, x);
        const float gnorm = v2o_norm(nx, g);
        // The gradient is measured against the size of x, but never against less than 1, so a
        // point near the origin does not inflate the ratio. With a gradient norm of 0.001, an x
        // norm of 200 gives 5e-6 and passes a tolerance of 1e-5, while an x norm of 0.5 gives
        // 0.001 and does not.
        if (xnorm < 1.0f) xnorm = 1.0f;
        if (gnorm / xnorm <= params.lbfgs.g_tolerance) {
            return GGML_V2_OPT_OK;
        }
    }

    // d is the plain negative gradient here and has no useful scale, so the first trial moves by a
    // distance of 1. Later directions carry their own scale and start from a step of 1.
    float step = 1.0f / v2o_norm(nx, d);
    int k = 1;
    int end = 0;

    while (true) {
        // Saved before the search, which overwrites x and g: they are the point to fall back to
        // and the subtrahends of the next pair.
        v2o_cpy(nx, xp, x);
        v2o_cpy(nx, gp, g);

        const int ls = v2o_line_search(ctx, params, p, &fx, x, g, d, &step, xp, f, gf, gb);
        if (ls < 0) {
            // back to the last accepted point, in the vectors and in the trainable tensors
            v2o_cpy(nx, x, xp);
            v2o_cpy(nx, g, gp);
            v2o_set_params(p, x);
            return ls;
        }

        {
            float xnorm = v2o_norm(nx, x);
            const float gnorm = v2o_norm(nx, g);
            if (xnorm < 1.0f) xnorm = 1.0f;
            if (gnorm / xnorm <= params.lbfgs.g_tolerance) {
                return GGML_V2_OPT_OK;
            }
        }

        if (stop.done(k, fx)) {
            return GGML_V2_OPT_OK;
        }

        // A max_iters of 0 sets no limit. As k starts at 1, a limit of 100 allows 100 line
        // searches.
        if (params.lbfgs.max_iters != 0 && k >= params.lbfgs.max_iters) {
            return GGML_V2_OPT_NOT_CONVERGED;
        }

        v2o_sub(nx, lm[end].s, x, xp);
        v2o_sub(nx, lm[end].y, g, gp);
        const float ys = v2o_dot(nx, lm[end].y, lm[end].s);
        const float yy = v2o_dot(nx, lm[end].y, lm[end].y);
        lm[end].ys = ys;

        // Pairs available, counted before k moves on. With m = 6, the seventh round overwrites
        // slot 0, bound stays 6 and end becomes 1.
        const int bound = m <= k ? m : k;
        k++;
        end = (end + 1) % m;

        // two-loop recursion
        v2o_neg(nx, d, g);
        int j = end;
        // Newest pair to oldest: with m = 6 and end = 1, j takes 0, 5, 4, 3, 2, 1. Each alpha is
        // kept for the second loop.
        for (int i = 0; i < bound; i++) {
            j = (j + m - 1) % m;
            lm[j].alpha = v2o_dot(nx, lm[j].s, d) / lm[j].ys;
            v2o_mad(nx, d, lm[j].y, -lm[j].alpha);
        }
        // Uses ys and yy of the newest pair as an estimate of the inverse curvature, which is what
        // makes a first trial step of 1 sensible.
        v2o_scale(nx, d, ys / yy);
        // Runs the other way, oldest to newest, starting from the slot where the first loop
        // stopped. Resetting j in between would match the alphas to the wrong pairs.
        for (int i = 0; i < bound; i++) {
            const float beta = v2o_dot(nx, lm[j].y, d) / lm[j].ys;
            v2o_mad(nx, d, lm[j].s, lm[j].alpha - beta);
            j = (j + 1) % m;
        }

        step = 1.0f;
    }
}

struct ggml_v2_opt_params ggml_v2_opt_default_params(enum ggml_v2_opt_type type) {
    struct ggml_v2_opt_params r;
    // Zero is also a setting: a stop_window or max_stall of 0 switches that test off, and fields
    // not named below stay 0.
    memset(&r, 0, sizeof(r));
    r.type = type;
    r.n_threads = 1;
    r.stop_window = 0;
    r.stop_delta = 1e-5f;
    r.dump_forward_graph = true;
    r.dump_backward_graph = true;
    switch (type) {
        case GGML_V2_OPT_ADAM:
            r.max_stall = 100;
            r.adam.max_iters = 10000;
            r.adam.alpha = 0.001f;
            r.adam.beta1 = 0.9f;
            r.adam.beta2 = 0.999f;
            r.adam.epsilon = 1e-8f;
            r.adam.f_tolerance = 1e-5f;
            r.adam.g_tolerance = 1e-3f;
            break;
        case GGML_V2_OPT_LBFGS:
            r.max_stall = 0;
            r.lbfgs.history_size = 6;
            r.lbfgs.max_iters = 100;
            r.lbfgs.max_trials = 20;
            r.lbfgs.g_tolerance = 1e-5f;
            r.lbfgs.decrease_coef = 1e-4f;
            r.lbfgs.curvature_coef = 0.9f;
            r.lbfgs.min_step = 1e-20f;
            r.lbfgs.max_step = 1e20f;
            r.lbfgs.line_search = GGML_V2_LINE_SEARCH_WOLFE;
            break;
    }
    return r;
}

int ggml_v2_opt(context_t * ctx, struct ggml_v2_opt_params params, tensor_t * f) {
    bool free_ctx = false;
    if (ctx == NULL) {
        // A private context of 16 MiB, which must also hold the optimiser's working vectors.
        // Adam's seven take 28 bytes per trainable value.
        struct ggml_v2_init_params ip = {16 * 1024 * 1024, NULL, false};
        ctx = ggml_v2_init(ip);
        if (ctx == NULL) {
            return GGML_V2_OPT_NO_CONTEXT;
        }
        free_ctx = true;
    }

    int result = GGML_V2_OPT_OK;

    // the two graphs are large records: keep them off the stack
    std::vector<struct ggml_v2_cgraph> graphs(2);
    // The references stay valid because the vector is never resized.
    struct ggml_v2_cgraph & gf = graphs[0];
    struct ggml_v2_cgraph & gb = graphs[1];
    gf = ggml_v2_build_forward(f);
    gb = ggml_v2_build_backward(ctx, &gf, true);

    switch (params.type) {
        case GGML_V2_OPT_ADAM:
            result = ggml_v2_opt_adam(ctx, params, f, &gf, &gb);
            break;
        case GGML_V2_OPT_LBFGS:
            result = ggml_v2_opt_lbfgs(ctx, params, f, &gf, &gb);
            break;
    }

    // Both dumps come after the optimiser has run and before the context is freed. The .dot files
    // have relative names, so they go to the current directory.
    if (params.dump_forward_graph) {
        ggml_v2_graph_print(&gf);
        ggml_v2_graph_dump_dot(&gf, NULL, "opt-forward.dot");
    }
    if (params.dump_backward_graph) {
        ggml_v2_graph_print(&gb);
        ggml_v2_graph_dump_dot(&gb, &gf, "opt-backward.dot");
    }

    if (free_ctx) {
        ggml_v2_free(ctx);
    }
    return result;
}

} // extern "C"
