#include "config/site_params.h"

char product_bin_dir[SITE_LINE_SIZE];
SiteParameters site_parameters;
