#include <zuncore/export.h>
