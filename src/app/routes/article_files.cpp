// The files, pictures and thumbnail of an article: uploads, downloads and
// deletions in its folders "dateien" and "bilder", hiding 3MF pictures,
// choosing and serving the thumbnail, previews from 3MF files.
#include "app/routes/articles.h"

namespace app::routes::articles {}
