#include "voip/voipreadinessserver.h"
