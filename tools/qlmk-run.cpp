// qlmk-run: a command-line host of libqlmk.so.
//
// It drives the library exactly as any host process does: the library is opened at run time with
// dlopen, every entry point is resolved with dlsym, the request records are filled from the command
// line, and while `generate` runs on the main thread a second thread polls the stream and prints
// each token's text the moment it appears. Generated text goes to standard output; the library's own
// messages and this program's diagnostics and statistics go to standard error, so
// `qlmk-run > story.txt` captures only the story.
//
// Exit codes: 0 success; 1 the library could not be opened, the model did not load or the
// generation failed; 2 bad command line or an unreadable input file.

#include "qlmk.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const char * const kProgram = "qlmk-run";
// A relative path: default_model appends it to each candidate folder, so the working directory
// matters only when the executable's own location cannot be determined. The same constant supplies
// the default shown in the help.
const char * const kBuiltinModel = "models/austen-tiny-q8_0.gguf";
const char * const kDefaultPrompt = "It is a truth universally acknowledged";

// ---------------------------------------------------------------------------------------------
// Entry points of the library, typed from the host header.

struct Api {
    // Each member takes its pointer type from the header's declaration through decltype, which
    // does not evaluate its operand, so the program needs no link against the library. The leading
    // :: is needed because the member has the same name as the function. All members stay null
    // until resolve_all has filled them.
    decltype(&::load_model) load_model = nullptr;
    decltype(&::generate) generate = nullptr;
    decltype(&::token_count) token_count = nullptr;
    decltype(&::new_token) new_token = nullptr;
    decltype(&::get_stream_count) get_stream_count = nullptr;
    decltype(&::has_finished) has_finished = nullptr;
    decltype(&::get_pending_output) get_pending_output = nullptr;
    decltype(&::abort_generate) abort_generate = nullptr;
    decltype(&::get_last_eval_time) get_last_eval_time = nullptr;
    decltype(&::get_last_process_time) get_last_process_time = nullptr;
    decltype(&::get_last_token_count) get_last_token_count = nullptr;
    decltype(&::get_total_gens) get_total_gens = nullptr;
    decltype(&::get_last_stop_reason) get_last_stop_reason = nullptr;
    decltype(&::printcache) printcache = nullptr;
    decltype(&::SetQuantsUnshuffled) SetQuantsUnshuffled = nullptr;
    decltype(&::GetQuantsUnshuffled) GetQuantsUnshuffled = nullptr;
};

template <typename F>
bool resolve(void * lib, const char * name, F & slot, std::string & err) {
    // Clears any older error first. A null result from dlsym is not by itself proof of failure, so
    // the dlerror call after the lookup has to report on this lookup alone.
    dlerror();
    void * sym = dlsym(lib, name);
    const char * e = dlerror();
    if (e != nullptr || sym == nullptr) {
        err = std::string("cannot resolve '") + name + "': " + (e ? e : "symbol is null");
        return false;
    }
    // The slot is written only on success. F is deduced from the Api member, so the cast gives the
    // untyped address the signature declared in the header.
    slot = reinterpret_cast<F>(sym);
    return true;
}

bool resolve_all(void * lib, Api & api, std::string & err) {
// One macro argument serves both as the symbol name, through #fn, and as the member name, so the
// two cannot drift apart. It returns from resolve_all at the first name that fails, leaving err as
// resolve wrote it; a library lacking any one of these names is therefore refused as a whole.
#define QLMK_RESOLVE(fn) \
    if (!resolve(lib, #fn, api.fn, err)) return false
    QLMK_RESOLVE(load_model);
    QLMK_RESOLVE(generate);
    QLMK_RESOLVE(token_count);
    QLMK_RESOLVE(new_token);
    QLMK_RESOLVE(get_stream_count);
    QLMK_RESOLVE(has_finished);
    QLMK_RESOLVE(get_pending_output);
    QLMK_RESOLVE(abort_generate);
    QLMK_RESOLVE(get_last_eval_time);
    QLMK_RESOLVE(get_last_process_time);
    QLMK_RESOLVE(get_last_token_count);
    QLMK_RESOLVE(get_total_gens);
    QLMK_RESOLVE(get_last_stop_reason);
    QLMK_RESOLVE(printcache);
    QLMK_RESOLVE(SetQuantsUnshuffled);
    QLMK_RESOLVE(GetQuantsUnshuffled);
#undef QLMK_RESOLVE
    return true;
}

// ---------------------------------------------------------------------------------------------
// Options.

struct Options {
    // Empty means not given; main then fills in default_model's choice. The same convention holds
    // for lib, while an empty grammar_file means no file is read.
    std::string model;
    std::string prompt = kDefaultPrompt;
    std::string prompt_file;
    std::string memory;
    std::string grammar_file;
    std::string lora;
    std::string lora_base;
    std::string lib;
    // Records that the flag itself appeared. prompt is never empty by default, so its content
    // could not tell parse_args whether --prompt and --prompt-file were both used.
    bool prompt_given = false;
    bool prompt_file_given = false;

    int32_t ctx = 256;
    int32_t max_ctx = -1;  // -1: same as ctx
    int32_t n = 80;
    float temp = 0.7f;
    int32_t top_k = 40;
    float top_a = 0.0f;
    float top_p = 0.9f;
    float min_p = 0.0f;
    float typical = 1.0f;
    float tfs = 1.0f;
    float rep_pen = 1.1f;
    int32_t rep_range = 64;
    float rep_slope = 0.0f;
    int32_t mirostat = 0;
    float mirostat_tau = 5.0f;
    float mirostat_eta = 0.1f;
    // Ids from 0 to 6, in the order they are handed to the library; the --sampler-order help text
    // names them. That help text and this default list the same sequence and must be changed
    // together.
    std::vector<int32_t> sampler_order{6, 0, 1, 3, 4, 2, 5};
    int32_t seed = -1;
    // Only a placeholder: main overwrites it from the processor count before make_flags runs,
    // because the help text embeds the value.
    int32_t threads = 1;
    int32_t batch_threads = -1;  // -1: same as threads
    int32_t batch_size = 512;
    std::vector<std::string> stops;
    std::vector<std::string> bans;
    std::vector<logit_bias> biases;
    bool eos_allowed = true;
    bool smart_context = false;
    bool context_shift = false;
    int32_t gpu_layers = 0;
    float rope_scale = 0.0f;
    float rope_base = 10000.0f;
    int32_t debug = 0;
    bool quiet = false;
    bool stream = true;
    bool echo = true;
    bool help = false;
};

// Parses a whole string as a decimal integer within both [lo, hi] and the int32_t range. On
// failure, out is untouched and err receives only the end of a sentence, which parse_args
// completes: --ctx 0 gives "option '--ctx': '0' is out of range (1 to 2147483647)".
bool parse_int(const char * s, long long lo, long long hi, int32_t & out, std::string & err) {
    // strtoll would skip leading white space, so it is refused here, along with the empty string.
    // Trailing characters are caught below by comparing *end with the terminator, so "12x" is not
    // read as 12.
    if (*s == '\0' || std::isspace(static_cast<unsigned char>(*s))) {
        err = "is not an integer";
        return false;
    }
    // strtoll sets errno on overflow but does not clear it on success, so a leftover ERANGE would
    // otherwise reject a good number.
    errno = 0;
    char * end = nullptr;
    long long v = std::strtoll(s, &end, 10);
    if (end == s || *end != '\0') {
        err = "is not an integer";
        return false;
    }
    // The int32_t limits are tested apart from lo and hi because callers may pass wider bounds;
    // without them the cast below could change the value. The message clips the bounds in the same
    // way.
    if (errno == ERANGE || v < lo || v > hi || v < INT32_MIN || v > INT32_MAX) {
        err = "is out of range (" + std::to_string(std::max<long long>(lo, INT32_MIN)) + " to " +
              std::to_string(std::min<long long>(hi, INT32_MAX)) + ")";
        return false;
    }
    out = static_cast<int32_t>(v);
    return true;
}

bool parse_float(const char * s, float & out, std::string & err) {
    if (*s == '\0' || std::isspace(static_cast<unsigned char>(*s))) {
        err = "is not a number";
        return false;
    }
    errno = 0;
    char * end = nullptr;
    float v = std::strtof(s, &end);
    if (end == s || *end != '\0') {
        err = "is not a number";
        return false;
    }
    // The text forms "inf" and "nan" parse without error, so they are rejected here, as is
    // overflow, which yields infinity. A number so small that it becomes 0 is accepted as 0, while
    // a nonzero result flagged ERANGE is refused.
    if (!std::isfinite(v) || (errno == ERANGE && v != 0.0f)) {
        err = "is not a finite number in float range";
        return false;
    }
    out = v;
    return true;
}

// One command-line flag: its name, the placeholder of its value (null for a switch), its help
// line and what it does with the value.
struct Flag {
    const char * name;
    const char * metavar;
    std::string help;
    // Receives an empty string, not null, for a switch. On false, err holds a phrase that reads on
    // after the quoted value, not a full sentence.
    std::function<bool(const char * value, std::string & err)> apply;
};

using Apply = std::function<bool(const char *, std::string &)>;

// The lambda copies the pointer, not the integer, so target must stay at the same address for as
// long as the returned function may be called. The other factories below follow the same rule.
Apply int_flag(int32_t * target, long long lo = INT32_MIN, long long hi = INT32_MAX) {
    return [=](const char * v, std::string & err) { return parse_int(v, lo, hi, *target, err); };
}
Apply float_flag(float * target) {
    return [=](const char * v, std::string & err) { return parse_float(v, *target, err); };
}
Apply text_flag(std::string * target, bool * given = nullptr) {
    return [=](const char * v, std::string &) {
        *target = v;
        if (given) *given = true;
        return true;
    };
}
Apply set_flag(bool * target, bool value) {
    return [=](const char *, std::string &) {
        *target = value;
        return true;
    };
}
Apply list_flag(std::vector<std::string> * target, int max) {
    return [=](const char * v, std::string & err) {
        // Tested before appending, so the list never outgrows max. main relies on this when it
        // copies the list into the fixed-size array of a library record.
        if (static_cast<int>(target->size()) >= max) {
            err = "can be given at most " + std::to_string(max) + " times";
            return false;
        }
        target->push_back(v);
        return true;
    };
}

// Builds the table that drives both parsing and help, so a new option needs one entry here. The
// entries keep pointers and references into o, which must therefore outlive the table and must not
// be moved or replaced.
std::vector<Flag> make_flags(Options & o) {
    std::vector<Flag> f;
    auto add = [&](const char * name, const char * metavar, std::string help, Apply apply) {
        f.push_back(Flag{name, metavar, std::move(help), std::move(apply)});
    };
    add("--model", "PATH", std::string("model file (default: the built-in ") + kBuiltinModel + ")",
        text_flag(&o.model));
    add("--prompt", "TEXT", std::string("prompt text (default: \"") + kDefaultPrompt + "\")",
        text_flag(&o.prompt, &o.prompt_given));
    add("--prompt-file", "PATH", "read the prompt from a file", text_flag(&o.prompt_file, &o.prompt_file_given));
    add("--memory", "TEXT", "memory text kept at the start of the context", text_flag(&o.memory));
    add("--ctx", "N", "context size of the loaded model in tokens (default 256)", int_flag(&o.ctx, 1));
    // The minimum of 1 keeps the -1 that means "same as ctx" out of the user's reach, so
    // parse_args can take any negative value as "not given". --batch-threads works the same way.
    add("--max-ctx", "N", "context limit of the request (default: the context size)", int_flag(&o.max_ctx, 1));
    add("--n", "N", "number of tokens to generate (default 80)", int_flag(&o.n, 0));
    add("--temp", "F", "sampling temperature (default 0.7)", float_flag(&o.temp));
    add("--top-k", "N", "top-k; below 1 means the whole vocabulary (default 40)", int_flag(&o.top_k));
    add("--top-a", "F", "top-a (default 0, off)", float_flag(&o.top_a));
    add("--top-p", "F", "top-p (default 0.9)", float_flag(&o.top_p));
    add("--min-p", "F", "min-p (default 0, off)", float_flag(&o.min_p));
    add("--typical", "F", "locally typical sampling mass (default 1, off)", float_flag(&o.typical));
    add("--tfs", "F", "tail-free sampling z (default 1, off)", float_flag(&o.tfs));
    add("--rep-pen", "F", "repetition penalty (default 1.1)", float_flag(&o.rep_pen));
    add("--rep-range", "N", "repetition penalty window in tokens (default 64)", int_flag(&o.rep_range));
    add("--rep-slope", "F", "additive repetition penalty subtracted from repeated tokens (default 0)",
        float_flag(&o.rep_slope));
    add("--mirostat", "N", "mirostat version: 0 off, 1 or 2 (default 0)", int_flag(&o.mirostat, 0, 2));
    add("--mirostat-tau", "F", "mirostat target surprise (default 5)", float_flag(&o.mirostat_tau));
    add("--mirostat-eta", "F", "mirostat learning rate (default 0.1)", float_flag(&o.mirostat_eta));
    add("--sampler-order", "LIST",
        "comma-separated sampler order, 1 to 7 of 0 top-k, 1 top-a, 2 top-p, 3 tail-free, 4 typical, "
        "5 temperature, 6 repetition penalty (default 6,0,1,3,4,2,5)",
        [&o](const char * v, std::string & err) {
            // Collected in a local list, so o.sampler_order changes only once the whole argument
            // has passed. Repeated ids are accepted, as only the range and the count are checked.
            std::vector<int32_t> order;
            std::string s(v);
            size_t pos = 0;
            // Takes one item per pass and stops after the item that has no comma behind it. "6,0"
            // gives the items "6" and "0"; in "6,,1" or "6," one item is empty, and parse_int
            // refuses it with "entry '' is not an integer".
            while (true) {
                size_t comma = s.find(',', pos);
                std::string item = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
                int32_t id = 0;
                std::string e;
                if (!parse_int(item.c_str(), 0, 6, id, e)) {
                    err = "entry '" + item + "' " + e;
                    return false;
                }
                order.push_back(id);
                if (comma == std::string::npos) break;
                pos = comma + 1;
            }
            // main copies these entries into gi.sampler_sequence by index without a check of its
            // own, so the limit has to be enforced here.
            if (order.size() > QLMK_SAMPLER_MAX) {
                err = "has more than " + std::to_string(QLMK_SAMPLER_MAX) + " entries";
                return false;
            }
            o.sampler_order = order;
            return true;
        });
    add("--seed", "N", "random seed; 0 or -1 picks one from the clock (default -1)", int_flag(&o.seed));
    add("--threads", "N", "evaluation threads (default " + std::to_string(o.threads) + ")",
        int_flag(&o.threads, 1, 4096));
    add("--batch-threads", "N", "threads for batched prompt evaluation (default: the thread count)",
        int_flag(&o.batch_threads, 1, 4096));
    add("--batch-size", "N", "prompt evaluation batch size; 0 picks the library default (default 512)",
        int_flag(&o.batch_size));
    add("--stop", "TEXT", "stop sequence (repeatable, up to 16)", list_flag(&o.stops, QLMK_STOP_MAX));
    add("--ban", "TEXT", "never sample tokens containing this text (repeatable, up to 16)",
        list_flag(&o.bans, QLMK_BANNED_MAX));
    add("--bias", "ID:VALUE", "add VALUE to the logit of token ID (repeatable, up to 16)",
        [&o](const char * v, std::string & err) {
            if (o.biases.size() >= QLMK_BIAS_MAX) {
                err = "can be given at most " + std::to_string(QLMK_BIAS_MAX) + " times";
                return false;
            }
            std::string s(v);
            // Splits at the first colon: "15:-2.5" yields token 15 and bias -2.5. A second colon
            // would land in the value part, where parse_float rejects it.
            size_t colon = s.find(':');
            if (colon == std::string::npos) {
                err = "is not of the form ID:VALUE";
                return false;
            }
            logit_bias b{};
            std::string e;
            if (!parse_int(s.substr(0, colon).c_str(), INT32_MIN, INT32_MAX, b.target_token, e)) {
                err = "token id " + e;
                return false;
            }
            if (!parse_float(s.substr(colon + 1).c_str(), b.bias_value, e)) {
                err = "bias value " + e;
                return false;
            }
            o.biases.push_back(b);
            return true;
        });
    add("--grammar-file", "PATH", "constrain the output with the grammar in this file", text_flag(&o.grammar_file));
    add("--eos-allowed", nullptr, "let the end-of-stream token end the generation (default)",
        set_flag(&o.eos_allowed, true));
    add("--no-eos", nullptr, "never sample the end-of-stream token", set_flag(&o.eos_allowed, false));
    add("--smart-context", nullptr, "enable smart context reuse", set_flag(&o.smart_context, true));
    add("--context-shift", nullptr, "enable context shifting (GGUF models)", set_flag(&o.context_shift, true));
    add("--gpu-layers", "N", "layers to offload to the GPU (default 0)", int_flag(&o.gpu_layers, 0));
    add("--rope-scale", "F", "RoPE frequency scale; above 0 selects custom RoPE (default 0, automatic)",
        float_flag(&o.rope_scale));
    add("--rope-base", "F", "RoPE frequency base for custom RoPE (default 10000)", float_flag(&o.rope_base));
    add("--lora", "PATH", "LoRA adapter to apply", text_flag(&o.lora));
    add("--lora-base", "PATH", "base model for the LoRA adapter", text_flag(&o.lora_base));
    add("--debug", "N", "library verbosity: -1 silent, 0 normal, 1 debug dumps (default 0)", int_flag(&o.debug));
    add("--quiet", nullptr, "suppress progress output", set_flag(&o.quiet, true));
    add("--no-stream", nullptr, "print the text once at the end instead of token by token",
        set_flag(&o.stream, false));
    add("--no-echo", nullptr, "do not print the prompt before the generated text", set_flag(&o.echo, false));
    add("--lib", "PATH", "libqlmk.so to load (default: next to this program, or in its parent folder)",
        text_flag(&o.lib));
    add("--help", nullptr, "show this help and exit", set_flag(&o.help, true));
    return f;
}

void print_help(FILE * out, const std::vector<Flag> & flags) {
    std::fprintf(out,
                 "Usage: %s [options]\n"
                 "Generates text with libqlmk.so: the generated text goes to standard output as it\n"
                 "is produced; messages and the statistics go to standard error.\n\nOptions:\n",
                 kProgram);
    for (const Flag & f : flags) {
        std::string head = std::string(f.name) + (f.metavar ? std::string(" ") + f.metavar : std::string());
        // Help texts are wrapped at 100 columns under their own column.
        std::string first = "  " + head;
        // Pads the flag column to 25 characters but always leaves at least one space before the
        // help text. "  --n N" is 7 characters long and gets 18 spaces; a head of 25 or more would
        // get just one.
        first.resize(std::max<size_t>(first.size() + 1, 25), ' ');
        std::string prefix = first;
        size_t pos = 0;
        const std::string & h = f.help;
        while (pos < h.size()) {
            size_t width = 100 - 25;
            size_t end = h.size();
            if (end - pos > width) {
                // The search starts at pos + width, one past the last character that fits, so a
                // word ending exactly at the 75-character limit stays on the line. If there is no
                // space after pos, the text is cut at the limit, which also guarantees that the
                // loop advances.
                end = h.rfind(' ', pos + width);
                if (end == std::string::npos || end <= pos) end = pos + width;
            }
            std::fprintf(out, "%s%s\n", prefix.c_str(), h.substr(pos, end - pos).c_str());
            // Continuation lines carry blanks in place of the flag name, so they line up under the
            // first.
            prefix.assign(25, ' ');
            pos = end;
            while (pos < h.size() && h[pos] == ' ') ++pos;
        }
    }
    std::fprintf(out,
                 "\nExit status: 0 success; 1 the library or the model failed to load, or the generation\n"
                 "failed; 2 bad command line or unreadable input file.\n");
}

// Parses the command line into o; returns false with a message on the first bad argument.
bool parse_args(int argc, char ** argv, Options & o, const std::vector<Flag> & flags, std::string & err) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string name = arg;
        const char * inline_value = nullptr;
        // Only the first '=' splits, so --prompt=a=b gives the value "a=b", and --prompt= gives an
        // empty value, which differs from none at all. inline_value points into argv, which lasts
        // as long as the program.
        size_t eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            inline_value = argv[i] + eq + 1;
        }
        const Flag * flag = nullptr;
        for (const Flag & f : flags) {
            if (name == f.name) {
                flag = &f;
                break;
            }
        }
        if (flag == nullptr) {
            err = arg.rfind("-", 0) == 0 ? "unknown option '" + name + "'" : "unexpected argument '" + arg + "'";
            return false;
        }
        const char * value = nullptr;
        if (flag->metavar == nullptr) {
            if (inline_value != nullptr) {
                err = "option '" + name + "' takes no value";
                return false;
            }
        } else if (inline_value != nullptr) {
            value = inline_value;
        } else if (i + 1 < argc) {
            // Takes the next argument whatever it looks like, so "--prompt --quiet" sets the
            // prompt to "--quiet". This is also what lets negative numbers be passed, as in
            // "--seed -1".
            value = argv[++i];
        } else {
            err = "option '" + name + "' needs a value (" + flag->metavar + ")";
            return false;
        }
        std::string e;
        if (!flag->apply(value ? value : "", e)) {
            err = "option '" + name + "': '" + (value ? value : "") + "' " + e;
            return false;
        }
        // Help ends parsing at once: later arguments are not looked at and the cross-checks below
        // are skipped. A bad argument before it is still reported as an error.
        if (o.help) return true;
    }
    if (o.prompt_given && o.prompt_file_given) {
        err = "give either --prompt or --prompt-file, not both";
        return false;
    }
    // Resolved after the loop, so the result does not depend on the order of the flags, and the
    // checks below see the final limit.
    if (o.max_ctx < 0) o.max_ctx = o.ctx;
    if (o.batch_threads < 0) o.batch_threads = o.threads;
    // This applies to defaults too: --ctx 64 alone makes max_ctx 64, and the default n of 80 is
    // then refused until --n is lowered as well.
    if (o.n > o.max_ctx) {
        err = "--n " + std::to_string(o.n) + " exceeds the request context limit " + std::to_string(o.max_ctx);
        return false;
    }
    // The sum is widened to 64 bits because n may be as large as INT32_MAX, where adding 4 would
    // overflow. With memory text and a limit of 256, the largest n accepted is 252.
    if (!o.memory.empty() && static_cast<long long>(o.n) + 4 > o.max_ctx) {
        err = "with --memory, --n plus 4 must not exceed the request context limit " + std::to_string(o.max_ctx);
        return false;
    }
    return true;
}

// Reads a whole file as text; false with a message when it cannot be read or holds a zero byte.
bool read_text_file(const std::string & path, std::string & out, std::string & err) {
    FILE * f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        err = "cannot read '" + path + "': " + std::strerror(errno);
        return false;
    }
    std::string data;
    char buf[65536];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, got);
    bool failed = std::ferror(f) != 0;
    // Saved before fclose, which may change errno, so that the message names the read error.
    int read_errno = errno;
    std::fclose(f);
    if (failed) {
        err = "cannot read '" + path + "': " + std::strerror(read_errno);
        return false;
    }
    // The text is later passed to the library as a C string, which would silently end at the first
    // zero byte.
    if (data.find('\0') != std::string::npos) {
        err = "'" + path + "' contains a zero byte; it is not a text file";
        return false;
    }
    out = std::move(data);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Locations.

std::string executable_dir() {
    std::vector<char> buf(4096);
    while (true) {
        ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return ".";
        // readlink adds no terminator and cuts a long path without an error, so a result that
        // fills the buffer may be incomplete. Only a shorter one is accepted; otherwise the buffer
        // doubles and the call is repeated.
        if (static_cast<size_t>(n) < buf.size()) {
            std::string path(buf.data(), static_cast<size_t>(n));
            size_t slash = path.rfind('/');
            if (slash == std::string::npos) return ".";
            // A program directly under the root has its slash at position 0, where substr would
            // give an empty string. "/opt/bin/qlmk-run" gives "/opt/bin".
            return slash == 0 ? "/" : path.substr(0, slash);
        }
        buf.resize(buf.size() * 2);
    }
}

bool readable(const std::string & path) { return access(path.c_str(), R_OK) == 0; }

// First readable candidate, or the first candidate when none is (so messages name it).
std::string pick(const std::vector<std::string> & candidates) {
    for (const std::string & c : candidates)
        if (readable(c)) return c;
    // Needs a non-empty list; both callers pass at least two candidates. The path returned here is
    // unreadable, and the later open or load reports it.
    return candidates.front();
}

std::string default_model(const std::string & exe_dir) {
    std::vector<std::string> c;
#ifdef QLMK_SOURCE_DIR
    // When this macro is defined at build time, the model in that tree is tried before those near
    // the executable.
    c.push_back(std::string(QLMK_SOURCE_DIR) + "/" + kBuiltinModel);
#endif
    c.push_back(exe_dir + "/" + kBuiltinModel);
    c.push_back(exe_dir + "/../" + kBuiltinModel);
    return pick(c);
}

std::string default_library(const std::string & exe_dir) {
    // Both candidates contain a slash, so dlopen takes them as paths. A bare name given with --lib
    // is instead looked up in the dynamic linker's search path.
    return pick({exe_dir + "/libqlmk.so", exe_dir + "/../libqlmk.so"});
}

const char * stop_reason_name(int32_t r) {
    switch (r) {
        case STOP_NONE: return "STOP_NONE";
        case STOP_LENGTH: return "STOP_LENGTH";
        case STOP_EOS: return "STOP_EOS";
        case STOP_SEQUENCE: return "STOP_SEQUENCE";
        // Null marks a value this program has no name for; main then prints the number.
        default: return nullptr;
    }
}

// True when both descriptors are the same terminal: what one writes lands on the other's rows.
bool same_terminal(int a, int b) {
    struct stat sa, sb;
    // st_rdev identifies the terminal device itself, whereas st_dev would only name the file
    // system that holds its device node. isatty comes first, so two descriptors on the same
    // regular file do not count.
    return isatty(a) && isatty(b) && fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_rdev == sb.st_rdev;
}

// What a terminal shows of the bytes: a carriage return goes back to the start of the row and what
// follows overwrites it, so a progress line rewritten in place ends as its last state.
std::string terminal_rows(const std::string & bytes) {
    std::string out, row;
    size_t col = 0;
    for (char c : bytes) {
        if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            out += row;
            out += '\n';
            row.clear();
            col = 0;
        } else {
            // Overwrites in place but does not shorten the row, as on a real terminal: "100%\r7%"
            // becomes "7%0%", while "7%\r100%" becomes "100%".
            if (col < row.size()) {
                row[col] = c;
            } else {
                row.push_back(c);
            }
            ++col;
        }
    }
    return out + row;
}

// While the text streams to a terminal, the library's console output (its standard output, which
// this program sends to standard error) would be written onto the same rows: its progress lines
// return to the start of the row and overwrite the text. Between start() and finish() that output
// is held in a pipe instead, and finish() shows it on standard error once the text has ended.
class ConsoleHold {
public:
    bool start() {
        int fds[2];
        // Sends out what stdout has buffered before descriptor 1 changes; otherwise that text
        // would end up in the pipe.
        std::fflush(stdout);
        if (pipe(fds) != 0) return false;
        if (dup2(fds[1], STDOUT_FILENO) < 0) {
            close(fds[0]);
            close(fds[1]);
            return false;
        }
        // After dup2, descriptor 1 is also a write end. This copy has to go, because the reader
        // sees end of file only when no write end is left open.
        close(fds[1]);
        read_fd_ = fds[0];
        // The pipe is drained all the time because its capacity is limited: without a reader, a
        // library that prints a lot would block in its write and the generation would stall. held_
        // belongs to this thread until finish has joined it.
        reader_ = std::thread([this] {
            char buf[4096];
            while (true) {
                const ssize_t got = read(read_fd_, buf, sizeof buf);
                if (got > 0) {
                    // A read interrupted by a signal, such as Ctrl-C, is retried; end of file or
                    // any other error ends the thread.
                    held_.append(buf, static_cast<size_t>(got));
                } else if (got == 0 || errno != EINTR) {
                    break;
                }
            }
        });
        return true;
    }
    // Sends the library's output back to standard error (closing the pipe's only writer, so the
    // reader sees its end) and shows what was held.
    void finish() {
        // read_fd_ is -1 before a successful start and after a finish, so the destructor can call
        // this again, or without a start, and nothing happens.
        if (read_fd_ < 0) return;
        // The order matters: flush the last library text into the pipe, replace descriptor 1 to
        // close the write end, join the reader, and only then use held_. Joining before the dup2
        // would wait forever, since the reader would never see end of file.
        std::fflush(stdout);
        dup2(STDERR_FILENO, STDOUT_FILENO);
        reader_.join();
        close(read_fd_);
        read_fd_ = -1;
        std::fputs(terminal_rows(held_).c_str(), stderr);
        std::fflush(stderr);
        held_.clear();
    }
    ~ConsoleHold() { finish(); }

private:
    int read_fd_ = -1;
    std::thread reader_;
    std::string held_;
};

// Ctrl-C asks the running generation to stop; the polling thread forwards the request to the
// library (the handler itself only sets a flag). A second Ctrl-C ends the program as usual.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "flag must be usable from a signal handler");

extern "C" void on_interrupt(int) { g_interrupted.store(true); }

void install_interrupt_handler() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt;
    // Restores the default action as soon as the handler is entered, which is what makes a second
    // Ctrl-C end the program.
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
}

}  // namespace

int main(int argc, char ** argv) {
    Options o;
    {
        unsigned hw = std::thread::hardware_concurrency();
        // hardware_concurrency may return 0 when the count is unknown, which becomes 1 thread; 16
        // processors give 4. It must run before make_flags, which writes the number into the help.
        o.threads = static_cast<int32_t>(hw == 0 ? 1 : std::min(hw, 4u));
    }
    const std::vector<Flag> flags = make_flags(o);
    std::string err;
    if (!parse_args(argc, argv, o, flags, err)) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help' for the list of options.\n", kProgram, err.c_str(), kProgram);
        return 2;
    }
    if (o.help) {
        print_help(stdout, flags);
        return 0;
    }

    // Every text the records point at lives in `o` or in these strings until the program ends.
    std::string grammar;
    if (o.prompt_file_given && !read_text_file(o.prompt_file, o.prompt, err)) {
        std::fprintf(stderr, "%s: --prompt-file: %s\n", kProgram, err.c_str());
        return 2;
    }
    if (!o.grammar_file.empty() && !read_text_file(o.grammar_file, grammar, err)) {
        std::fprintf(stderr, "%s: --grammar-file: %s\n", kProgram, err.c_str());
        return 2;
    }

    const std::string exe_dir = executable_dir();
    if (o.model.empty()) o.model = default_model(exe_dir);
    if (o.lib.empty()) o.lib = default_library(exe_dir);
    const std::string resource_prefix = exe_dir + "/";

    // The generated text keeps the original standard output; anything the library prints on its
    // standard output is sent to standard error instead, line by line.
    FILE * text_out = stdout;
    // Flushed before the descriptors are rearranged, so earlier output still reaches the original
    // destination.
    std::fflush(stdout);
    int text_fd = dup(STDOUT_FILENO);
    if (text_fd >= 0) {
        FILE * f = fdopen(text_fd, "w");
        // text_out switches only when both the new stream and the redirection work. Otherwise the
        // duplicate is closed and text_out remains stdout, so text and library messages share one
        // output. Closing f also closes text_fd, hence the separate branch for a failed fdopen.
        if (f != nullptr && dup2(STDERR_FILENO, STDOUT_FILENO) >= 0) {
            text_out = f;
            std::setvbuf(stdout, nullptr, _IOLBF, 0);
        } else if (f != nullptr) {
            std::fclose(f);
        } else {
            close(text_fd);
        }
    }

    // RTLD_NOW makes an unresolved function in the library fail here rather than in the middle of
    // a generation, and RTLD_LOCAL keeps its symbols out of later lookups by other libraries.
    void * lib = dlopen(o.lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char * e = dlerror();
        std::fprintf(stderr, "%s: cannot open the library '%s': %s\n", kProgram, o.lib.c_str(), e ? e : "unknown error");
        return 1;
    }
    Api api;
    if (!resolve_all(lib, api, err)) {
        std::fprintf(stderr, "%s: %s: %s\n", kProgram, o.lib.c_str(), err.c_str());
        return 1;
    }
    // The library stays loaded until the process ends: the texts it hands out live inside it.

    load_model_inputs li;
    std::memset(&li, 0, sizeof li);
    li.worker_threads = o.threads;
    li.batch_worker_threads = o.batch_threads;
    li.context_size = o.ctx;
    li.reduce_vram = false;
    li.quantized_matmul = false;
    li.resource_prefix = resource_prefix.c_str();
    li.model_path = o.model.c_str();
    li.lora_path = o.lora.c_str();
    li.lora_base_path = o.lora_base.c_str();
    li.memory_map = true;
    li.memory_lock = false;
    li.smart_context = o.smart_context;
    li.context_shift = o.context_shift;
    li.opencl_selector = 0;
    li.cuda_device = 0;
    li.prompt_batch_size = o.batch_size;
    li.debug_level = o.debug;
    li.forced_format = 0;
    li.gpu_layer_count = o.gpu_layers;
    li.rope_scale = o.rope_scale;
    li.rope_base = o.rope_base;
    // Every slot gets a valid string, with "" for those not used, so none is left as the null
    // pointer the memset put there. The strings belong to o.bans, which must not change from here
    // on.
    for (int i = 0; i < QLMK_BANNED_MAX; ++i)
        li.banned_strings[i] = i < static_cast<int>(o.bans.size()) ? o.bans[i].c_str() : "";
    for (int i = 0; i < QLMK_GPU_SPLIT_MAX; ++i) li.gpu_split[i] = 0.0f;

    if (!o.quiet) std::fprintf(stderr, "%s: loading %s\n", kProgram, o.model.c_str());
    std::fflush(stderr);
    const bool loaded = api.load_model(li);
    // Pushes out what is still buffered in stdout, so the library's load messages appear ahead of
    // this program's next line on standard error.
    std::fflush(stdout);
    if (!loaded) {
        std::fprintf(stderr, "%s: failed to load the model '%s'%s\n", kProgram, o.model.c_str(),
                     readable(o.model) ? "" : " (the file does not exist or cannot be read)");
        return 1;
    }
    if (!o.quiet) {
        token_count_outputs tc = api.token_count(o.prompt.c_str());
        std::fflush(stdout);
        std::fprintf(stderr, "%s: model loaded; the prompt is %d tokens\n", kProgram, tc.token_total);
    }

    generation_inputs gi;
    std::memset(&gi, 0, sizeof gi);
    gi.rng_seed = o.seed;
    gi.prompt_text = o.prompt.c_str();
    gi.memory_text = o.memory.c_str();
    gi.context_limit = o.max_ctx;
    gi.output_limit = o.n;
    gi.sampling_temperature = o.temp;
    gi.top_k_limit = o.top_k;
    gi.top_a_factor = o.top_a;
    gi.top_p_mass = o.top_p;
    gi.min_p_ratio = o.min_p;
    gi.typical_mass = o.typical;
    gi.tail_free_z = o.tfs;
    gi.repeat_penalty = o.rep_pen;
    gi.repeat_window = o.rep_range;
    gi.repeat_slope = o.rep_slope;
    gi.mirostat_mode = o.mirostat;
    gi.mirostat_rate = o.mirostat_eta;
    gi.mirostat_target = o.mirostat_tau;
    for (size_t i = 0; i < o.sampler_order.size(); ++i) gi.sampler_sequence[i] = o.sampler_order[i];
    gi.sampler_count = static_cast<int32_t>(o.sampler_order.size());
    gi.eos_allowed = o.eos_allowed;
    for (int i = 0; i < QLMK_STOP_MAX; ++i)
        gi.stop_strings[i] = i < static_cast<int>(o.stops.size()) ? o.stops[i].c_str() : "";
    gi.streaming = o.stream;
    gi.grammar_text = grammar.c_str();
    gi.grammar_keep_state = false;
    gi.quiet_mode = o.quiet;
    // list size is capped by the --bias handler. Entries past the last given one keep the zeros of
    // the memset, that is, token 0 with a bias of 0.
    for (size_t i = 0; i < o.biases.size(); ++i) gi.biases[i] = o.biases[i];

    // The console output is held only when it shares a terminal with the text: redirected, the
    // text and the messages stay apart anyway and flow as they come.
    ConsoleHold hold;
    // Starts after loading, so load messages are shown as they come, and before the echo, so
    // nothing is written over the prompt. If start fails, its result is ignored and the library's
    // output simply goes on to standard error unheld.
    if (text_out != stdout && same_terminal(fileno(text_out), STDERR_FILENO)) hold.start();

    if (o.echo) {
        std::fputs(o.prompt.c_str(), text_out);
        std::fflush(text_out);
    }

    // Installed only now, so Ctrl-C during loading still ends the program at once, when there is
    // no polling thread to act on the flag.
    install_interrupt_handler();

    // The polling thread: prints every streamed token as soon as it is published and forwards
    // Ctrl-C. It ends when the generation reports that it has finished (after having been seen
    // running) or when `generate` has returned, draining the stream once more either way.
    std::atomic<bool> returned{false};
    std::string streamed;
    std::thread poller([&] {
        // Index of the next token to print. It advances only past tokens already written, so when
        // new_token returns null the loop stops there and the next drain asks for the same index
        // again.
        int32_t shown = 0;
        bool seen_running = false;
        bool abort_sent = false;
        auto drain = [&] {
            const int32_t count = api.get_stream_count();
            for (; shown < count; ++shown) {
                const char * t = api.new_token(shown);
                if (t == nullptr) break;
                streamed += t;
                std::fputs(t, text_out);
            }
            std::fflush(text_out);
        };
        while (true) {
            if (g_interrupted.load() && !abort_sent) {
                api.abort_generate();
                abort_sent = true;
            }
            // Both end conditions are read before drain. Read afterwards, a token published
            // between the drain and the check would be lost; in this order, the drain that follows
            // a true answer still picks it up.
            const bool done = returned.load(std::memory_order_acquire);
            const bool finished = api.has_finished();
            // The thread starts before generate is called, so an early "finished" may not concern
            // this run. It counts only after an unfinished state was seen; a run too short to be
            // seen that way ends through returned instead.
            if (!finished) seen_running = true;
            drain();
            if (done || (finished && seen_running)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    auto out = std::make_unique<generation_outputs>();
    std::memset(out.get(), 0, sizeof *out);
    const generation_outputs result = api.generate(gi, out.get());
    // The release store pairs with the acquire load in the poller. After the join, streamed and
    // text_out are used by this thread alone, so neither needs a lock.
    returned.store(true, std::memory_order_release);
    poller.join();
    std::fflush(stdout);

    // The length is bounded by the array size, so a text that fills the array without a terminator
    // is still read within its limits.
    const std::string final_text(result.output_text, strnlen(result.output_text, sizeof result.output_text));
    if (!o.stream) std::fputs(final_text.c_str(), text_out);
    std::fputs("\n", text_out);
    std::fflush(text_out);
    // Comes after the final newline has been flushed, so the held messages start on a row of their
    // own below the text.
    hold.finish();

    int rc = 0;
    if (result.status_code != 1) {
        std::fprintf(stderr, "%s: the generation failed (status %d)\n", kProgram, result.status_code);
        rc = 1;
    } else if (o.stream) {
        // The final text is the streamed text, possibly cut to the size of the result record.
        const bool same = streamed.size() < sizeof result.output_text
                              ? streamed == final_text
                              : streamed.compare(0, final_text.size(), final_text) == 0;
        if (!same) {
            std::fprintf(stderr, "%s: the streamed text (%zu bytes) differs from the final output (%zu bytes)\n",
                         kProgram, streamed.size(), final_text.size());
            rc = 1;
        }
    }

    const int32_t tokens = api.get_last_token_count();
    const float process_ms = api.get_last_process_time();
    const float eval_ms = api.get_last_eval_time();
    const int32_t reason = api.get_last_stop_reason();
    const int32_t gens = api.get_total_gens();
    const char * reason_name = stop_reason_name(reason);
    std::fprintf(stderr, "\n%s statistics:\n", kProgram);
    std::fprintf(stderr, "  tokens generated:  %d\n", tokens);
    std::fprintf(stderr, "  prompt processing: %.3f ms/token\n", process_ms);
    // Guards the division when no evaluation time was recorded. At 50 ms per token the rate shown
    // is 20.0 tokens/s.
    if (eval_ms > 0.0f)
        std::fprintf(stderr, "  generation:        %.3f ms/token (%.1f tokens/s)\n", eval_ms, 1000.0 / eval_ms);
    else
        std::fprintf(stderr, "  generation:        %.3f ms/token\n", eval_ms);
    if (reason_name != nullptr)
        std::fprintf(stderr, "  stop reason:       %s\n", reason_name);
    else
        std::fprintf(stderr, "  stop reason:       unknown (%d)\n", reason);
    std::fprintf(stderr, "  total generations: %d\n", gens);
    if (g_interrupted.load()) std::fprintf(stderr, "%s: interrupted\n", kProgram);
    std::fflush(stderr);
    return rc;
}
