#include <zunmediatypes/export.h>
