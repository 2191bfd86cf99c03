// The base64 encoder.
#include "encoding/base64.h"

bool Base64Encode(char*, const unsigned char*, int32_t) { return false; }
