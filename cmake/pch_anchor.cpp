// Anchors the precompiled header the layers share.
