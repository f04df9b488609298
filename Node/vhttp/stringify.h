#ifndef STRINGIFY_H
#define STRINGIFY_H

#include "vhttptypes.h"

namespace vhttp {

struct TStatusText
{
    int code;
    const char *text;
};

// The reason phrases, in the order they are searched.
extern const TStatusText g_status_codes[];
extern const int g_status_codes_count;

class Stringify
{
public:
    // The reason phrase of a status, null for a code not in the table.
    static const char *toString(TStatusCode code);
};

} // namespace vhttp

#endif // STRINGIFY_H
