#include "chatflow/message.hpp"
