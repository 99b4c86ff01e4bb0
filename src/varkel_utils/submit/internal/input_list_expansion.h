// The submit engine's name for the transfer input list expansion, which
// lives with the file-transfer object (one expansion for both).
#ifndef VARKEL_UTILS_SUBMIT_INPUT_LIST_EXPANSION_H
#define VARKEL_UTILS_SUBMIT_INPUT_LIST_EXPANSION_H

#include "varkel_utils/transfer/input_list_expansion.h"

#endif
