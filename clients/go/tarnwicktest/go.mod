module tarnwick.test/clients/go/tarnwicktest

go 1.19
