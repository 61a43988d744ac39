// What media management offers the layers below it (the data path and the store): the calls they make
// up into it go through this header only.
#pragma once
