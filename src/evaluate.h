// Static evaluation from the side to move's point of view.
#pragma once

#include "position.h"

Value evaluate(const Position& pos);
