// Checks of GGUF files made before they are handed to llama.cpp. The dependency's loader asserts on
// (and so ends the process over) a number of values a hostile or damaged file can hold, and leaks
// memory when it refuses some others; these checks refuse such files first, naming the key.
#pragma once

#include <string>

// Empty when the model file may be handed to llama.cpp; otherwise the reason it is refused.
// with_mmap: the file will be memory-mapped (tensor data must then lie aligned in the file).
std::string gguf_model_precheck(const std::string & path, bool with_mmap);

// Empty when the LoRA adapter may be handed to llama.cpp; otherwise the reason it is refused.
std::string gguf_lora_precheck(const std::string & path);
