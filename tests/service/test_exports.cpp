// The shared library exports the host interface, the layout switch and the prefixed flat
// functions of the legacy tensor libraries and runtimes; nothing of its dependencies.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// Runs nm on the library and keeps what follows the last space of each output line, so
// "0000000000001139 T generate" gives "generate". If popen fails the set is empty, which the
// test's ASSERT_FALSE reports as a failure instead of finding no unexpected names.
std::set<std::string> dynamic_symbols(const std::string & lib) {
    std::set<std::string> names;
    std::string cmd = "nm -D --defined-only '" + lib + "'";
    FILE * p = popen(cmd.c_str(), "r");
    if (!p) return names;
    char line[4096];
    while (fgets(line, sizeof(line), p)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        size_t sp = s.rfind(' ');
        if (sp == std::string::npos) continue;
        std::string kind = s.substr(sp > 1 ? sp - 1 : 0, 1);
        names.insert(s.substr(sp + 1));
    }
    pclose(p);
    return names;
}

// With a start of 0, rfind can match only at the beginning, so a prefix deeper in the name does
// not count.
bool has_prefix(const std::string & s, const char * prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

TEST(Exports, OnlyHostInterfaceAndPrefixedFunctions) {
    const std::set<std::string> host = {
        "load_model", "generate", "new_token", "get_stream_count", "has_finished", "get_last_eval_time",
        "get_last_process_time", "get_last_token_count", "get_total_gens", "get_last_stop_reason",
        "get_pending_output", "abort_generate", "token_count", "printcache",
        "SetQuantsUnshuffled", "GetQuantsUnshuffled"};
    const char * prefixes[] = {"ggml_v2_", "ggml_v1_", "llama_v2_", "llama_v3_", "legacy_llama_v2_", "rwkv_",
                               "rwkv_v2_"};
    // Names that come from linking itself; they are tolerated but, unlike the host names, not
    // required.
    const std::set<std::string> linker = {"_init", "_fini", "__bss_start", "_edata", "_end"};

    std::set<std::string> names = dynamic_symbols(QLMK_LIB_PATH);
    ASSERT_FALSE(names.empty()) << "nm found nothing in " << QLMK_LIB_PATH;
    for (const auto & h : host) {
        EXPECT_TRUE(names.count(h)) << "missing export " << h;
    }
    // The reverse check: a name in neither list must carry a prefix. A plain ggml_init would fail,
    // because both ggml prefixes include a version part.
    for (const auto & n : names) {
        if (host.count(n) || linker.count(n)) continue;
        bool ok = false;
        for (const char * p : prefixes) ok |= has_prefix(n, p);
        EXPECT_TRUE(ok) << "unexpected export " << n;
    }
}
