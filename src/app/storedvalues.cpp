// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/storedvalues.h"

namespace vorela {

// Holds one "name = value" line for each stored value, with strings in single quotes. The lines
// are adjacent literals joined into one, so each needs its own newline or it would run into the
// next. OnCalled holds the name of a window method, which must match the name the window answers
// to. The version is spliced in from the VORELA_VERSION macro, which must be a string literal.
const char* const Belmora1StoredValues = "Remote_IP = '127.0.0.1'\n"
                                         "Remote_Port = 8000\n"
                                         "Local_Port = 8000\n"
                                         "User_Chosen_Codec = False\n"
                                         "Author_Email = 'authors@vorela.example.org'\n"
                                         "Adopt_Settings_Off_Caller = True\n"
                                         "Auto_Answer = True\n"
                                         "Answer_Everyone = False\n"
                                         "Local_Ping_Port = 8001\n"
                                         "Remote_Ping_port = 8001\n"
                                         "Ping_Auto_Respond = False\n"
                                         "Mute = False\n"
                                         "Auto_synchronise = True\n"
                                         "OnCalled = Belmora1Called\n"
                                         "Volume = 0\n"
                                         "Version = 'Version " VORELA_VERSION "'\n"
                                         "WaitForconnectionTime = 15\n";

} // namespace vorela
