// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/audioerror.h"

#include <string>

namespace vorela {

namespace {

// Turns a numeric audio error code into a readable message that starts with the name of the failed
// call. One set of rows serves both tables: the Wave table sees each row, the convertor's only the
// marked ones. ErrorText returns null for a code its table lacks, and ErrorMessage then reports
// the bare number.
struct ErrorRow {
    std::int32_t code;
    const char* text;
    bool convertor; // the convertor's shorter table holds the row too
};

// Every text begins with the one space that separates it from the call name.
constexpr ErrorRow Rows[] = {
    {2, " The specified resource does not exist.", false},
    {4, " The specified resource is already in use.", false},
    {5, " The specified handle is invalid.", true},
    {6, " A suitable driver is not available to provide valid format selections.", true},
    {7, " The system is unable to allocate resources.", true},
    {10, " At least one flag is invalid.", true},
    {11, " At least one parameter is invalid.", true},
    {32, " Unsupported audio format.", false},
    {35, " The specified device does not support asynchronous operation.", false},
    {512, " The requested operation cannot be performed.", true},
    {513, " The conversion stream is already in use.", true},
    {514, " Cannot perform this action on a header that has not been prepared.", true},
};

} // namespace

const char* ErrorText(ErrorTable table, std::int32_t code) {
    for (const auto& row : Rows)
        if (row.code == code && (table == ErrorTable::Wave || row.convertor)) return row.text;
    return nullptr;
}

// With callName "open", code 7 gives "open The system is unable to allocate resources." in either
// table. Code 4 is unmarked, so outside the Wave table it gives "open raised an unknown error
// (code #4)".
AnsiString ErrorMessage(ErrorTable table, const AnsiString& callName, std::int32_t code) {
    if (const char* text = ErrorText(table, code)) return callName + text;
    return callName + " raised an unknown error (code #" + std::to_string(code) + ")";
}

} // namespace vorela
