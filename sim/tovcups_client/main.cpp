// tovcups-client: sends printer administration requests to tovcupsd over
// "/var/rvl/.tovcups" and prints the replies. Several commands joined by "+"
// share one connection and are served in order, so a command after an add or
// a delete (which get no reply) runs only once lpadmin has finished.
#include "common/io.h"
#include "common/unique_fd.h"
#include "tov_cups_protocol.h"
#include "tovspool.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Doubles as the result of a single command; main() returns the first one that is not kOk.
enum ExitStatus { kOk = 0, kUsage = 1, kNoDaemon = 2, kTransferFailed = 3 };

constexpr const char* kUsageText =
    "usage: tovcups-client COMMAND [+ COMMAND]...\n"
    "  add [-P] [-d] NAME DRIVER ALLOW URI POLICY\n"
    "      add a printer; DRIVER is a model (lpadmin -m), or with -P a PPD file;\n"
    "      ALLOW is the allowed user list; -d leaves the printer disabled\n"
    "  delete NAME      delete a printer\n"
    "  enum USER        print the printers USER sees, joined by ';', or NO_PRINTER\n";

using Args = std::vector<std::string>;

// Fills a request field including its NUL, so the text may have at most kTextFieldSize - 1
// characters. Longer text is refused rather than cut, since a shortened name could mean another
// printer. Taking the array by reference lets only fields of exactly this size compile.
bool CopyText(char (&field)[kTextFieldSize], const std::string& text)
{
    if (text.size() >= kTextFieldSize) {
        fprintf(stderr, "tovcups-client: \"%s\" is longer than %zu characters\n", text.c_str(),
                kTextFieldSize - 1);
        return false;
    }
    memcpy(field, text.c_str(), text.size() + 1);
    return true;
}

bool SendMessage(int fd, const void* data, size_t size)
{
    // The cast only fits the parameter type of the transfer function.
    if (TovPrnTransSendData(fd, static_cast<unsigned char*>(const_cast<void*>(data)),
                            static_cast<unsigned>(size), 0) != 0) {
        fprintf(stderr, "tovcups-client: sending the request failed\n");
        return false;
    }
    return true;
}

// Builds an add request from "[-P] [-d] NAME DRIVER ALLOW URI POLICY".
bool BuildAdd(const Args& words, AddPrinterRequest& request)
{
    // Callers pass an uninitialised record; clearing it keeps leftover stack content out of the
    // bytes after each text.
    request = {};
    request.apiId = kApiAddPrinter;
    request.ppdModel = 1;
    request.enabled = 1;
    size_t i = 0;
    // Only two-character words starting with "-" count as options. "-x" makes the command
    // malformed, while "-lab" ends the loop and is taken as NAME.
    for (; i < words.size() && words[i].size() == 2 && words[i][0] == '-'; ++i) {
        if (words[i] == "-P")
            request.ppdModel = 0;
        else if (words[i] == "-d")
            request.enabled = 0;
        else
            return false;
    }
    // For "-d NAME DRIVER ALLOW URI POLICY" i is 1 and there are 6 words, which leaves the 5
    // required.
    if (words.size() - i != 5)
        return false;
    return CopyText(request.printerName, words[i]) && CopyText(request.ppdName, words[i + 1]) &&
           CopyText(request.allowUsers, words[i + 2]) && CopyText(request.deviceUri, words[i + 3]) &&
           CopyText(request.policy, words[i + 4]);
}

// Reads one reply (header message, body message) and prints its text.
int ReceiveReply(int fd)
{
    unsigned char* data = nullptr;
    unsigned int length = 0;
    if (TovPrnTransRecvData(fd, &data, &length, 0) != 0) {
        fprintf(stderr, "tovcups-client: no reply from tovcupsd\n");
        return kTransferFailed;
    }
    ReplyHeader header {};
    // The size must match exactly before the copy, so a short message is never read past its end.
    bool headerOk = length == sizeof(header);
    if (headerOk)
        memcpy(&header, data, sizeof(header));
    free(data);
    if (!headerOk || header.type != kReplyType) {
        fprintf(stderr, "tovcups-client: unexpected reply header\n");
        return kTransferFailed;
    }
    // The order of the tests matters: length 0 is ruled out before length - 1 is used as an index.
    // The final byte must be NUL because the body is printed as a C string.
    if (TovPrnTransRecvData(fd, &data, &length, 0) != 0 || length != header.length || length == 0 ||
        data[length - 1] != 0) {
        if (data)
            free(data);
        fprintf(stderr, "tovcups-client: malformed reply body\n");
        return kTransferFailed;
    }
    printf("%s\n", reinterpret_cast<char*>(data));
    free(data);
    return kOk;
}

// Carries out one command; kUsage for a malformed one.
int RunCommand(int fd, const Args& words)
{
    if (words.empty())
        return kUsage;
    const std::string& verb = words[0];
    Args rest(words.begin() + 1, words.end());
    if (verb == "add") {
        AddPrinterRequest request;
        if (!BuildAdd(rest, request))
            return kUsage;
        // An add gets no reply, so kOk says that the request was sent, not that the printer
        // exists.
        return SendMessage(fd, &request, sizeof(request)) ? kOk : kTransferFailed;
    }
    if (verb == "delete" && rest.size() == 1) {
        DeletePrinterRequest request {};
        request.apiId = kApiDeletePrinter;
        if (!CopyText(request.printerName, rest[0]))
            return kUsage;
        return SendMessage(fd, &request, sizeof(request)) ? kOk : kTransferFailed;
    }
    if (verb == "enum" && rest.size() == 1) {
        EnumPrinterRequest request {};
        request.apiId = kApiEnumPrinter;
        if (!CopyText(request.userName, rest[0]))
            return kUsage;
        if (!SendMessage(fd, &request, sizeof(request)))
            return kTransferFailed;
        // Both reply messages must be read here, or the next enum on this connection would take
        // them for its own.
        return ReceiveReply(fd);
    }
    return kUsage;
}

std::vector<Args> SplitCommands(int argc, char** argv)
{
    // Starts with one empty command, so no arguments at all, or a "+" at either end, yields an
    // empty command that main() rejects. "delete a + enum bob" gives {delete, a} and {enum, bob}.
    std::vector<Args> commands(1);
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "+") == 0)
            commands.emplace_back();
        else
            commands.back().push_back(argv[i]);
    }
    return commands;
}

tovhost::UniqueFd ConnectDaemon()
{
    tovhost::UniqueFd fd(tovhost::connect_unix(kTovCupsSocketPath));
    if (!fd.ok())
        fprintf(stderr, "tovcups-client: cannot connect to %s: %s\n", kTovCupsSocketPath, strerror(errno));
    return fd;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<Args> commands = SplitCommands(argc, argv);
    // Commands are checked before connecting, so a misspelt verb or wrong word count in the last
    // one stops the run before the first is sent. BuildAdd() fills a throwaway record here just
    // for its checks; for delete and enum only the words are counted, and CopyText() tests the
    // length when the command runs.
    for (const auto& command : commands) {
        AddPrinterRequest probe;
        bool known = !command.empty() &&
                     ((command[0] == "add" && BuildAdd(Args(command.begin() + 1, command.end()), probe)) ||
                      ((command[0] == "delete" || command[0] == "enum") && command.size() == 2));
        if (!known) {
            fputs(kUsageText, stderr);
            return kUsage;
        }
    }
    tovhost::UniqueFd fd = ConnectDaemon();
    if (!fd.ok())
        return kNoDaemon;
    int status = kOk;
    for (const auto& command : commands) {
        // The first failure ends the run: later commands are not sent, but earlier ones stay in
        // effect.
        status = RunCommand(fd.get(), command);
        if (status != kOk)
            break;
    }
    return status;
}
