// The three printer API handlers: add and delete a CUPS printer with lpadmin,
// list the CUPS destinations that a user sees.
#pragma once

#include "tov_cups_api.h"
#include "tov_cups_protocol.h"

#include <cstddef>

// Work buffer of the enumeration's text.
constexpr size_t kEnumBufferSize = 1024 * 1024;

class ApiHandlerAddPrinter : public ApiHandlerBase {
public:
    int parse(void* data, unsigned long size) override;
    int call(void** out, unsigned long* outSize) override;

private:
    AddPrinterRequest request;
};

class ApiHandlerDeletePrinter : public ApiHandlerBase {
public:
    int parse(void* data, unsigned long size) override;
    int call(void** out, unsigned long* outSize) override;

private:
    DeletePrinterRequest request;
};

class ApiHandlerEnumPrinter : public ApiHandlerBase {
public:
    int parse(void* data, unsigned long size) override;
    int call(void** out, unsigned long* outSize) override;

private:
    EnumPrinterRequest request;
};

// Appends name and ";" to the text of used bytes in buffer. False, with
// nothing written, when the name, its separator and the text's final NUL
// (which replaces the last separator) would not fit in size bytes.
bool AppendPrinterName(char* buffer, size_t size, size_t& used, const char* name);
