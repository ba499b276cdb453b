#pragma once
// The views of the blueprint `articles` that live outside articles.cpp: the
// article form (article_form.cpp), the files and pictures
// (article_files.cpp) and the import and export (article_import.cpp). What
// they do is in app/articles and app/article_import.

#include "web/request.h"
#include "web/response.h"

namespace app::routes::articles {

// Views of the form (article_form.cpp).
web::Response new_article(web::Request& request);
web::Response edit(web::Request& request);
web::Response read_upload(web::Request& request);

// Views of files, pictures and thumbnails (article_files.cpp).
web::Response upload_files(web::Request& request);
web::Response download_file(web::Request& request);
web::Response delete_file(web::Request& request);
web::Response upload_images(web::Request& request);
web::Response image(web::Request& request);
web::Response delete_image(web::Request& request);
web::Response hide_threemf_image(web::Request& request);
web::Response set_thumb(web::Request& request);
web::Response thumb(web::Request& request);
web::Response threemf_preview(web::Request& request);

// Views of the import and export (article_import.cpp).
web::Response import_start(web::Request& request);
web::Response import_preview(web::Request& request);
web::Response import_run(web::Request& request);
web::Response export_articles(web::Request& request);

}  // namespace app::routes::articles
