// Application bundle of the single-page interface: none is built yet.
