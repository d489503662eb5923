// Start script of the single-page interface: the page above needs nothing loaded yet.
