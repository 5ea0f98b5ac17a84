// The numbers of the component's own errors. A driver error carries the
// driver's native number instead, where the driver has one.
#pragma once

#include "platform/Automation.h"

namespace qvx
{

enum ErrorNumber : int {
    ErrParameterFile = 5001,        // parameter file missing, unreadable, or without the entity
    ErrNoParameters = 5002,         // a connection was asked for before LoadParameters
    ErrDriver = 5003,               // no driver named, or not an installed Qt SQL driver
    ErrConnection = 5004,           // the database could not be opened and the driver gave no number
    ErrLiteralMode = 5005,          // the connection could not be put in standard string-literal mode
    ErrStatement = 5006,            // a statement failed and the driver gave no number
    ErrNoStatement = 5007,          // ejecutar with no statement set
    ErrUnsafeOption = 5008,         // a connect option that would undo the literal mode or a commit
    ErrMalformedText = 5009,        // a statement holding a NUL or half a UTF-16 character
    ErrTimeLimits = 5010,           // the connection's time limits could not be set
    ErrUnsupportedCharacter = 5011, // a character that the connection would not carry to the server as it is
    ErrUnsupportedForm = 5012,      // a statement that is not the one deletion form the component runs
    ErrNotCommitted = 5013,         // a deletion that the server has not committed
    ErrLimitExpired = 5014,         // the database did not answer within a limit, nor to its cancel
    ErrOutcomeUnknown = 5015,       // a statement sent and given up on: it may or may not have run
};

} // namespace qvx
