// What the runtime's row reaches of the service, for the programs that test the runtime alone.
#include "runtime.h"

std::string executable_path;
gpt_vocab shared_vocab;
std::vector<std::string> rwkv_vocab;
std::vector<std::string> special(256);
size_t work_bytes_per_token = 0;
