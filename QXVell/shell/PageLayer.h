#pragma once
// The page's pixels, kept between the window's frames while a native video picture lies under the
// page. Without a compositor every frame of the window is composed in the X server: a new picture
// repaints its area with the page over it, and the web view would hand over (and the server blend)
// a full copy of its own pixels there each time, although they changed only when the page did.
// Kept here, the page is drawn by the web view only where it changed; over the pictures it is not
// painted at all while it is transparent there (the usual case: the page leaves a hole for the
// video), and otherwise painted from the kept pixels. Main thread only.
typedef struct _GtkWidget GtkWidget;

namespace qxvell::PageLayer {

// Keeps `page`'s pixels while a picture of a view in `videoHost` covers its whole view; for as
// long as `page` lives.
void attach(GtkWidget* page, GtkWidget* videoHost);

}  // namespace qxvell::PageLayer
