#include "voip/voipreadinessclient.h"
