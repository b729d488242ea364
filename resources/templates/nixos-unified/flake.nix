{
  description = "nix-darwin configuration for HOSTNAME_PLACEHOLDER built with nixos-unified";

  inputs = {
    nixpkgs.url = "github:NixOS/nixpkgs/nixpkgs-unstable";
    flake-parts.url = "github:hercules-ci/flake-parts";
    nixos-unified.url = "github:srid/nixos-unified";
    nix-darwin = {
      url = "github:nix-darwin/nix-darwin/master";
      inputs.nixpkgs.follows = "nixpkgs";
    };
    home-manager = {
      url = "github:nix-community/home-manager";
      inputs.nixpkgs.follows = "nixpkgs";
    };
  };

  outputs = inputs@{ self, ... }:
    inputs.flake-parts.lib.mkFlake { inherit inputs; } {
      systems = [ "PLATFORM_PLACEHOLDER" ];
      imports = [ inputs.nixos-unified.flakeModules.default ];

      flake.darwinConfigurations."HOSTNAME_PLACEHOLDER" =
        self.nixos-unified.lib.mkMacosSystem { home-manager = true; } {
          imports = [ ./configurations/darwin/HOSTNAME_PLACEHOLDER.nix ];
        };
    };
}
