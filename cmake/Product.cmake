# What the program says of itself and of its maker, said once: the version resource, the packages and the
# example installers take it from here, and the tests compare with it. The description is project()'s.
set(qvreg_company Quorvane)
set(qvreg_copyright_year 2026)
set(qvreg_copyright "Copyright (C) ${qvreg_copyright_year} ${qvreg_company}")
set(qvreg_contact "${qvreg_company} <support@quorvane.example>")
