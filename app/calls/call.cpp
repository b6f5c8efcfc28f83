#include "call.h"

QCoro::Task<> Call::hangUp() { co_return; }
