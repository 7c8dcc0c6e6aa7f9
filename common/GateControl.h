// How another program finds and drives a running gate, shared by the gate and
// DranvelCtl.
//
// The gate's main window is the top-level window titled GATE_WINDOW_TITLE that
// holds a panel, the child with the open/close button (IDC_BCONNECT of the
// resources, which DranvelCtl shares with the gate). The
// private messages GATE_MSG_* work that window; each returns 1.
//
// The questions DranvelCtl asks and the gate's answers are carried by
// WM_COPYDATA. An ask goes to the gate's main window with the asker's window as
// wParam and no data; the gate answers by WM_COPYDATA to that window, with its
// own main window as wParam and a NUL-terminated text. Anything else (another
// dwData, data where none belongs, a missing NUL, a text too long) is ignored by
// both sides.
#pragma once

#include <windows.h>

// cp932: the last character is the Roman numeral two. The gate also names its
// single-instance mutex after it.
#define GATE_WINDOW_TITLE "VelmoraOne Ⅱ"

#define GATE_MSG_CLOSE (WM_USER + 201)      // 1225: close the program, without asking
#define GATE_MSG_OPEN (WM_USER + 202)       // 1226: open the gate
#define GATE_MSG_DISCONNECT (WM_USER + 203) // 1227: close the gate
#define GATE_MSG_SELECT (WM_USER + 204)     // 1228: select the next contact

#define GATE_ASK_STATE 0x44560001u // open, linked, connections, current, rates
#define GATE_ASK_LOG 0x44560002u   // the record of connections, tab-separated
#define GATE_ANSWER_STATE 0x44560081u
#define GATE_ANSWER_LOG 0x44560082u

// Bytes of an answer, its NUL included.
#define GATE_ANSWER_MAX (256 * 1024)

// Lines of the state answer, each "key: value".
#define GATE_KEY_OPEN "open"               // 1 while the gate is open (a stream is up)
#define GATE_KEY_LINKED "linked"           // 1 while attached and the selected contact is online
#define GATE_KEY_CONNECTIONS "connections" // forwarded connections since the gate started
#define GATE_KEY_UP "up"                   // connections up now
#define GATE_KEY_CURRENT "current"         // one line per connection up
#define GATE_KEY_RATES "rates"             // only while one is up
