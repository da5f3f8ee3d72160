#include "app/app_state.h"

char task_code[8];
int launch_requested;
