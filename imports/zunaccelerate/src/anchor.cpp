#include <zunaccelerate/export.h>
