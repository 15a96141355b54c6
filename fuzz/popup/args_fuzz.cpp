// libFuzzer target over popup-dialog's argument readers: the input is its
// command line, the arguments separated by NUL bytes (at most 32). The
// options must come out as values the dialog can be made with, the texts
// must point into the arguments, and every response the dialog can end with
// must have its result line.
#include "popup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kMostArguments = 32;

bool listed_buttons(int32_t buttons)
{
    for (const button_type* entry = button_types; entry->text; ++entry)
        if (entry->buttons == buttons)
            return true;
    return buttons == GTK_BUTTONS_OK;
}

bool listed_icon(int32_t icon)
{
    for (const icon_type* entry = icon_types; entry->text; ++entry)
        if (entry->icon == icon)
            return true;
    return icon == GTK_MESSAGE_INFO;
}

// The text is the default or lies inside one of the argument strings.
bool from_arguments(const char* text, const std::vector<std::vector<char>>& arguments)
{
    if (*text == 0)
        return true;
    for (const std::vector<char>& argument : arguments)
        if (text >= argument.data() && text < argument.data() + argument.size())
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // "Unknown option" complaints go nowhere; the fuzzer and the sanitizers
    // keep the real standard error.
    stderr = fopen("/dev/null", "w");
    return stderr ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size)
{
    // Exact-size heap copies of each argument, so reading past one is caught.
    std::vector<std::vector<char>> arguments;
    arguments.push_back({'p', 'o', 'p', 'u', 'p', '-', 'd', 'i', 'a', 'l', 'o', 'g', 0});
    size_t start = 0;
    for (size_t at = 0; at <= size && arguments.size() < kMostArguments; ++at) {
        if (at == size || input[at] == 0) {
            if (at == size && at == start && size != 0)
                break; // a final NUL ends the last argument
            arguments.emplace_back(input + start, input + at);
            arguments.back().push_back(0);
            start = at + 1;
        }
    }
    std::vector<char*> argv;
    for (std::vector<char>& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    popup_options options = popup_defaults();
    optind = 0; // a full restart of getopt for every command line
    process_cmd_line(static_cast<int>(arguments.size()), argv.data(), &options);
    if (!listed_buttons(options.buttons) || !listed_icon(options.icon))
        __builtin_trap();
    if (!from_arguments(options.title, arguments) || !from_arguments(options.message, arguments))
        __builtin_trap();

    // Every response id, listed or not, ends in a result that has its line:
    // the input's first and last words stand for what GTK may send.
    int32_t first = 0, last = 0;
    size_t word = size < sizeof(int32_t) ? size : sizeof(int32_t);
    memcpy(&first, input, word);
    memcpy(&last, input + size - word, word);
    for (int32_t response : {first, last}) {
        const char* line = get_popup_string(convert_response_to_result(response));
        if (strncmp(line, "PopupResult=", 12) != 0 || strcmp(line, "PopupResult=unknown") == 0)
            __builtin_trap();
    }
    return 0;
}
