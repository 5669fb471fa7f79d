#include "log_reader.h"
