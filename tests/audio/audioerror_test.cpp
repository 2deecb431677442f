// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "audio/audioerror.h"

namespace vorela {
namespace {

// Checks how audio error codes become text and exceptions. The first two tests go through
// ErrorMessage, which joins a call name to the row a table holds for the code, or to a fallback
// quoting the code when there is no row, and they check ErrorText for the bare rows.
// RaiseDeviceError is then run on a fake component that records whether it was closed. The last
// test pins that the three exception types can be caught as Exception.
struct MessageCase {
    ErrorTable table;
    const char* callName;
    std::int32_t code;
    const char* message;
};

TEST(AudioError, MessagesNameTheCallAndTheCode) {
    // The same code can read differently by table: 4 has a text in Wave but falls back to the
    // unknown wording in Convertor. Codes are signed, so -1 and INT_MIN must print with their
    // minus sign.
    const MessageCase cases[] = {
        {ErrorTable::Wave, "WaveIn-Open", 4,
         "WaveIn-Open The specified resource is already in use."},
        {ErrorTable::Wave, "WaveOut-Write", 33, "WaveOut-Write raised an unknown error (code #33)"},
        {ErrorTable::Convertor, "acmStreamOpen:", 10,
         "acmStreamOpen: At least one flag is invalid."},
        {ErrorTable::Convertor, "acmStreamClose:", 4,
         "acmStreamClose: raised an unknown error (code #4)"},
        {ErrorTable::Wave, "WaveIn-Start", 5, "WaveIn-Start The specified handle is invalid."},
        {ErrorTable::Wave, "WaveOutOpen", 32, "WaveOutOpen Unsupported audio format."},
        {ErrorTable::Wave, "WaveInAddBuffer", 34,
         "WaveInAddBuffer raised an unknown error (code #34)"},
        {ErrorTable::Wave, "WaveIn-Open", 515, "WaveIn-Open raised an unknown error (code #515)"},
        {ErrorTable::Wave, "WaveOut-Write", -1, "WaveOut-Write raised an unknown error (code #-1)"},
        {ErrorTable::Convertor, "Choose format", INT_MIN,
         "Choose format raised an unknown error (code #-2147483648)"},
        // A call name is text, never a format: a percent sign in it stays as it is.
        {ErrorTable::Wave, "100%s", 1, "100%s raised an unknown error (code #1)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ErrorMessage(c.table, c.callName, c.code), c.message) << c.code;
}

TEST(AudioError, EachTableHoldsItsOwnRows) {
    struct Row {
        std::int32_t code;
        const char* text;
        // Set when the convertor table holds the row too; each row listed here is in the wave
        // table.
        bool convertor;
    };
    const Row rows[] = {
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
    for (const auto& row : rows) {
        EXPECT_EQ(ErrorMessage(ErrorTable::Wave, "X", row.code), std::string("X") + row.text);
        const std::string convertor = ErrorMessage(ErrorTable::Convertor, "X", row.code);
        // Code 4 is a wave-only row, so the convertor table must give "X raised an unknown error
        // (code #4)"; code 5 gives the same text from both.
        if (row.convertor)
            EXPECT_EQ(convertor, std::string("X") + row.text);
        else
            EXPECT_EQ(convertor,
                      "X raised an unknown error (code #" + std::to_string(row.code) + ")");
        // Exactly one space between the call name and the text.
        ASSERT_NE(ErrorText(ErrorTable::Wave, row.code), nullptr);
        // The null check before this has to be an ASSERT, since indexing a null text would crash
        // the test. The row carries the separating space itself.
        EXPECT_EQ(ErrorText(ErrorTable::Wave, row.code)[0], ' ');
        EXPECT_NE(ErrorText(ErrorTable::Wave, row.code)[1], ' ');
    }
    // Many of these sit right beside a row, such as 31 and 33 around 32, or 511 and 515 around 512
    // to 514, so a lookup that matched a range or the nearest row would show up.
    for (std::int32_t code : {0, 1, 3, 8, 9, 12, 31, 33, 34, 36, 511, 515, 1000, -1, -2, INT_MAX}) {
        EXPECT_EQ(ErrorText(ErrorTable::Wave, code), nullptr) << code;
        EXPECT_EQ(ErrorText(ErrorTable::Convertor, code), nullptr) << code;
    }
}

// Stands in for a capture or playback component.
struct FakeComponent {
    bool active = true;
    bool closeRaises = false;
    int closes = 0;
    bool Active() const { return active; }
    void Close() {
        // Counted and marked inactive before the throw, so both can still be checked when closing
        // fails.
        ++closes;
        active = false;
        if (closeRaises) throw EACMOut("closing failed");
    }
};

TEST(AudioError, DeviceErrorsCloseFirstAndKeepTheirMessage) {
    for (bool closeRaises : {false, true}) {
        FakeComponent component;
        component.closeRaises = closeRaises;
        try {
            RaiseDeviceError<EACMIn>(component, "WaveIn-Start", 5);
            ADD_FAILURE() << "nothing raised";
        } catch (const EACMIn& e) {
            // With closeRaises set, Close throws its own "closing failed"; the device's error must
            // still be the one that arrives.
            EXPECT_EQ(e.Message(), "WaveIn-Start The specified handle is invalid.");
        }
        EXPECT_EQ(component.closes, 1);
        EXPECT_FALSE(component.active);
    }

    // A component that is already inactive still gets the exception, but Close must not be called
    // on it.
    FakeComponent closed;
    closed.active = false;
    EXPECT_THROW(RaiseDeviceError<EACMOut>(closed, "WaveOut-Write", 33), EACMOut);
    EXPECT_EQ(closed.closes, 0);

    // Code 0 is success, so nothing is raised even though the component is active.
    FakeComponent open;
    EXPECT_NO_THROW(RaiseDeviceError<EACMOut>(open, "WaveOut-Write", 0));
}

TEST(AudioError, ExceptionsAreGeneralErrors) {
    EXPECT_THROW(throw EACMIn("a"), Exception);
    EXPECT_THROW(throw EACMOut("b"), Exception);
    EXPECT_THROW(throw EACMConvertor("c"), Exception);
}

} // namespace
} // namespace vorela
