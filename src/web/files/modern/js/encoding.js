// Text encoding support for the single-page interface: none is needed yet.
