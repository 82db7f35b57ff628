#include "error.hpp"
