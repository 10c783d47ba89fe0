#pragma once
#include "high/a.h"
