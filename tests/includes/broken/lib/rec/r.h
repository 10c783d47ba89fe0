#pragma once
#include "../io/port.h"
